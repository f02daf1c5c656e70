// Stored objects damaged on the server's disk: never served, named by the failing clone, found by
// a scrub, repaired by the next push; a damaged record area refused at start and salvaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::ReadFile;
using qel::testing::WriteFile;

// Runs the built qel-server with `args`; returns its exit status, standard output and error.
Outcome RunServerTool(const std::vector<std::string>& args) {
  SpawnOptions spawn;
  spawn.argv = {BuiltProgram("src/server/qel-server")};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = {"PATH=/usr/bin:/bin"};
  Process p(spawn);
  Outcome out;
  out.status = p.Wait();
  out.out = p.out().Text();
  out.err = p.err().Text();
  return out;
}

// Flips one byte of `bytes` where they sit in `pack`.
void FlipInPack(const std::string& pack, const std::string& bytes, size_t at) {
  std::string contents = ReadFile(pack);
  size_t where = contents.find(bytes);
  ASSERT_NE(where, std::string::npos) << "the object's bytes are not in " << pack;
  ASSERT_EQ(contents.find(bytes, where + 1), std::string::npos) << "the object is stored twice";
  int fd = ::open(pack.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  char c = static_cast<char>(contents[where + at] ^ 0x01);
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(where + at)), 1);
  ::close(fd);
}

class DamageTest : public TransferTest {
 protected:
  void SetUp() override {
    if (ScaledSetUp()) {
      GTEST_SKIP() << "damages the files of the local object store";
    }
    TransferTest::SetUp();
  }

  std::string Pack() const { return data_ + "/objects/packs/00000001.pack"; }

  // Damages the first chunk of x.y.z in name order; returns its identity.
  std::string DamageAChunk() {
    std::string victim;
    WithObjectStore([&](qel::server::ObjectStore& store) {
      victim = FirstChunkOf(store);
      ASSERT_FALSE(victim.empty());
      auto bytes = store.Read(victim, 1 << 20);
      ASSERT_TRUE(bytes.has_value() && bytes->has_value());
      FlipInPack(Pack(), **bytes, (*bytes)->size() / 2);
    });
    return fs::path(victim).stem().string();
  }
};

TEST_F(DamageTest, ADamagedChunkIsNeverServedAndThePushOfItsTreeRepairsIt) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  const std::string hex = DamageAChunk();
  const std::string missing =
      "object " + hex.substr(0, 4) + "/" + hex + ".cacnk missing from store";

  Outcome clone = Qel({"clone", "x.y.z", "0.0.1", "-d", "first"});
  EXPECT_EQ(clone.status, 1);
  EXPECT_EQ(clone.out, Failure("clone", missing));
  EXPECT_NE(server_->ErrText().find("taking chunks/x.y.z/" + hex.substr(0, 4) + "/" + hex +
                                    ".cacnk out of service"),
            std::string::npos)
      << server_->ErrText();
  // From then on it is missing for every request, so the next push uploads it again.
  const std::string path = "/chunk/x.y.z/" + hex.substr(0, 4) + "/" + hex + ".cacnk";
  EXPECT_EQ(server_->Request("HEAD", path).first, 404);
  EXPECT_EQ(server_->Request("GET", path).first, 404);

  const size_t mark = Mark();
  Push("src", "0.0.2");
  std::vector<AccessLine> requests = RequestsSince(mark);
  EXPECT_EQ(Count(requests, "PUT", path), 1u);

  ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.1", "-d", "again"}).status, 0);
  Outcome verify = Qel({"verify", "-d", "again"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "x.y.z:0.0.1@prod: no differences\n");
}

TEST_F(DamageTest, AScrubOfTheStoppedServerNamesDamageAndTheVersionsItBreaks) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  const std::string hex = DamageAChunk();
  const std::string name = "chunks/x.y.z/" + hex.substr(0, 4) + "/" + hex + ".cacnk";
  server_.reset();

  Outcome scrub = RunServerTool({"scrub", "--data", data_});
  EXPECT_EQ(scrub.status, 3) << scrub.err;
  EXPECT_NE(scrub.out.find("damaged, taken out of service: " + name +
                           ": its bytes do not match the checksum kept with them\n"),
            std::string::npos)
      << scrub.out;
  EXPECT_NE(scrub.out.find("version x.y.z:0.0.1@prod (linux.amd64) cannot be cloned until a "
                           "push repairs it: 1 of its "),
            std::string::npos)
      << scrub.out;
  EXPECT_NE(scrub.out.find(", the first is " + hex + "\n"), std::string::npos) << scrub.out;
  EXPECT_NE(scrub.out.find(": 1 damaged, 1 committed versions cannot be cloned\n"),
            std::string::npos)
      << scrub.out;

  // A running server refuses the offline scrub and says how to ask it instead.
  RestartServer("");
  Outcome refused = RunServerTool({"scrub", "--data", data_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is in use by another qel-server; a running server scrubs its own "
                             "objects when asked on its machine: curl -X POST "
                             "http://127.0.0.1:<port>/admin/scrub"),
            std::string::npos)
      << refused.err;

  Push("src", "0.0.2");
  // Asked on its machine, the running server scrubs and finds the store whole again.
  auto [status, body] = server_->Request("POST", "/admin/scrub");
  EXPECT_EQ(status, 202) << body;
  // The scrub reports on the server's standard error when it ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_->ErrText().find("committed versions cannot be cloned") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(server_->ErrText().find(": 0 damaged, 0 committed versions cannot be cloned"),
            std::string::npos)
      << server_->ErrText();
}

// Where the records of the first pack begin and end, block by block.
std::vector<std::pair<size_t, size_t>> RecordBlocks(const std::string& pack) {
  std::vector<std::pair<size_t, size_t>> blocks;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
      v = v << 8 | static_cast<uint8_t>(pack[at + static_cast<size_t>(i)]);
    }
    return v;
  };
  for (size_t at = 0; at + 24 <= pack.size() && u32(at) == 0x524c4551;) {
    blocks.emplace_back(at, at + 24 + u32(at + 8));
    at = blocks.back().second;
  }
  return blocks;
}

// Damage to a pack of a stopped server, as found on disks: a start either refuses it, naming the
// salvage, or serves everything that is whole; either way every committed version then clones
// or fails naming what is missing, and pushes of the trees make them all clone clean.
TEST_F(DamageTest, EveryVersionClonesOrNamesWhatIsMissingAndPushesRepairThem) {
  struct Case {
    const char* name;
    // Damages the pack's bytes; returns the offset of a block a start must refuse, or -1.
    std::function<long(std::string& pack)> damage;
  };
  const Case cases[] = {
      {"byte 34 of the first pack",
       [](std::string& p) {
         p[34] ^= 0x01;
         return 0L;
       }},
      {"the checksum of the first block",
       [](std::string& p) {
         p[12] ^= 0x01;
         return 0L;
       }},
      {"a byte in a middle block",
       [](std::string& p) {
         auto blocks = RecordBlocks(p);
         EXPECT_GE(blocks.size(), 3u);
         auto middle = blocks[blocks.size() / 2];
         p[(middle.first + middle.second) / 2] ^= 0x01;
         return static_cast<long>(middle.first);
       }},
      {"a byte of the last block's index object",
       [this](std::string& p) {
         // The index the last push stored is the last object of the pack.
         auto store = qel::server::OpenObjectStore(data_);
         EXPECT_TRUE(store.has_value());
         size_t last = 0;
         std::string bytes;
         auto listed = (*store)->List("index/", [&](std::string_view name, uint64_t) {
           auto read = (*store)->Read(std::string(name), 1 << 20);
           if (read && *read && p.rfind(**read) != std::string::npos && p.rfind(**read) >= last) {
             last = p.rfind(**read);
             bytes = **read;
           }
           return Result<void>();
         });
         EXPECT_TRUE(listed.has_value() && !bytes.empty());
         p[last + bytes.size() / 2] ^= 0x01;
         return -1L;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    fs::remove_all(data_);
    fs::remove_all(work_);
    fs::create_directories(work_);
    RestartServer("");
    MakeSampleTree(Path("work/src"));
    Push("src", "0.0.1");
    MakeSampleTree(Path("work/src2"), 1);
    Push("src2", "0.0.2");
    server_.reset();
    std::string pack = ReadFile(Pack());
    const long refused_at = c.damage(pack);
    WriteFile(Pack(), pack);

    if (refused_at >= 0) {
      SpawnOptions spawn;
      spawn.argv = {BuiltProgram("src/server/qel-server"), "--listen", "127.0.0.1:0", "--data",
                    data_};
      spawn.env = {"PATH=/usr/bin:/bin"};
      Process refused(spawn);
      // The port line would say it serves; the stream ends without one when it refuses.
      EXPECT_FALSE(refused.out().WaitUntil([](std::string_view t) { return !t.empty(); }));
      EXPECT_EQ(refused.Wait(), 1);
      EXPECT_NE(refused.err().Text().find(
                    "the record area of pack " + Pack() + " is damaged at offset " +
                    std::to_string(refused_at) +
                    "; nothing was changed. To keep every object of it that checks, stop every "
                    "qel-server using the data directory and run once: qel-server salvage "
                    "--data " +
                    data_),
                std::string::npos)
          << refused.err().Text();
      EXPECT_EQ(ReadFile(Pack()), pack) << "a refused start changed the pack";
      Outcome salvage = RunServerTool({"salvage", "--data", data_});
      EXPECT_EQ(salvage.status, 0) << salvage.err;
    }
    RestartServer("");
    EXPECT_EQ(server_->Request("GET", "/services").first, 200);
    std::set<std::string> index_lost;
    for (const char* version : {"0.0.1", "0.0.2"}) {
      Outcome clone = Qel({"clone", "x.y.z", version, "-d", std::string("v") + version});
      if (clone.status != 0) {
        EXPECT_NE(clone.out.find(" missing from store"), std::string::npos) << clone.out;
        if (clone.out.find(".cacnk missing") == std::string::npos) {
          index_lost.insert(version);
        }
      }
    }
    // Whatever could not be kept, the pushes of the trees upload again; an index only its own
    // upload can bring back.
    Push("src", "0.0.3");
    Push("src2", "0.0.4");
    for (const char* version : {"0.0.1", "0.0.2", "0.0.3", "0.0.4"}) {
      SCOPED_TRACE(version);
      const std::string dir = std::string("again") + version;
      Outcome clone = Qel({"clone", "x.y.z", version, "-d", dir});
      if (clone.status != 0 && index_lost.contains(version)) {
        continue;
      }
      ASSERT_EQ(clone.status, 0) << clone.out;
      Outcome verify = Qel({"verify", "-d", dir});
      EXPECT_EQ(verify.status, 0) << verify.out;
    }
  }
}

}  // namespace
}  // namespace qel::e2e
