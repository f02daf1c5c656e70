// Data directories written by earlier versions, which kept each object as a file: refused at
// start, and moved into the object store by the migration.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/data_dir.hpp"
#include "server/object_files.hpp"
#include "server/pack_object_store.hpp"
#include "test_server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

namespace fs = std::filesystem;

ByteSpan AsBytes(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

ServerOptions Options(const fs::path& dir) {
  ServerOptions options;
  options.listen = ListenAddress{"127.0.0.1", 0};
  options.data_dir = dir;
  options.access_log = [](std::string_view) {};
  return options;
}

std::string Refusal(const fs::path& dir) {
  return "data directory " + dir.string() +
         " keeps its objects as one file each, the layout of earlier versions; stop every "
         "qel-server using it and run once: qel-server migrate --data " +
         dir.string();
}

// A data directory as an earlier version left it: a catalogue with one committed version, and
// its index and chunks as files written by the file store (plus a temporary file of an
// interrupted upload). Made by pushing to a server, then moving the objects out of its store.
struct OldDirectory {
  std::string id;
  std::vector<TestChunk> chunks;
  std::map<std::string, std::string> objects;  // name -> contents
};

OldDirectory MakeOldDirectory(const fs::path& dir) {
  OldDirectory old;
  // Chunks on both sides of the store's blob threshold.
  old.chunks = {MakeChunk(PlainBytes(1, 3000)), MakeChunk(PlainBytes(2, 90000)),
                MakeChunk(PlainBytes(3, 70000))};
  {
    TestServer server(dir);
    old.id = Push(*server.Client(), "x.y.z", "1", "prod", "linux.amd64", old.chunks);
  }
  {
    auto store = PackObjectStore::Open(dir / "objects");
    EXPECT_TRUE(store.has_value());
    auto files = ObjectFiles::Open(dir);
    EXPECT_TRUE(files.has_value());
    auto listed = (*store)->List("", [&](std::string_view name, uint64_t) -> Result<void> {
      QEL_TRY_ASSIGN(auto data, (*store)->Read(std::string(name), 1 << 20));
      QEL_TRY(files->Publish(std::string(name), AsBytes(*data)));
      old.objects.emplace(name, *data);
      return {};
    });
    EXPECT_TRUE(listed.has_value()) << listed.error().message();
  }
  fs::remove_all(dir / "objects");
  qel::testing::WriteFile(dir / "tmp" / "obj-leftover", "half an object");
  EXPECT_EQ(old.objects.size(), old.chunks.size() + 1);
  return old;
}

// Every object of `old` is served by a server started on `dir`, and the version is committed.
void ExpectServed(const fs::path& dir, const OldDirectory& old) {
  TestServer server(dir);
  auto c = server.Client();
  json v =
      Body(c->Get("/meta/get_repo_version?branch=prod&name=x.y.z&system=linux.amd64&"
                  "version=1"))["data"];
  EXPECT_EQ(v["status"], "commited");
  EXPECT_EQ(c->Get("/index/" + old.id)->body, MakeIndex(old.chunks));
  for (const TestChunk& chunk : old.chunks) {
    EXPECT_EQ(c->Head(ChunkPath("x.y.z", chunk))->status, 200) << chunk.hex;
    EXPECT_EQ(c->Get(ChunkPath("x.y.z", chunk))->body, chunk.body) << chunk.hex;
  }
  EXPECT_EQ(server.StoredObjects(""), old.objects.size());
}

void ExpectNoFilesLeft(const fs::path& dir) {
  for (const char* entry : {"index", "chunks", "tmp"}) {
    EXPECT_FALSE(fs::exists(dir / entry)) << entry;
  }
}

TEST(MigrateTest, TheOldLayoutIsRefusedThenMovedWholeAndServed) {
  qel::testing::TempDir dir;
  OldDirectory old = MakeOldDirectory(dir.path());

  auto refused = Server::Open(Options(dir.path()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), Refusal(dir.path()));

  auto moved = MigrateDataDirectory(dir.path());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_TRUE(moved->needed);
  EXPECT_EQ(moved->objects, old.objects.size());
  uint64_t bytes = 0;
  for (const auto& [name, data] : old.objects) {
    bytes += data.size();
  }
  EXPECT_EQ(moved->bytes, bytes);
  ExpectNoFilesLeft(dir.path());
  ExpectServed(dir.path(), old);

  // A second run finds nothing to do.
  auto again = MigrateDataDirectory(dir.path());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->needed);
  EXPECT_EQ(again->objects, 0u);
}

TEST(MigrateTest, AnInterruptedMigrationIsFinishedByTheNextRun) {
  qel::testing::TempDir dir;
  OldDirectory old = MakeOldDirectory(dir.path());
  // Interrupted after a batch was stored: some objects are in the store with their file already
  // removed, one is in the store with its file still there, the rest are files only.
  {
    auto store = PackObjectStore::Open(dir.path() / "objects");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    size_t n = 0;
    for (const auto& [name, data] : old.objects) {
      if (n++ == old.objects.size() - 1) {
        break;
      }
      ASSERT_TRUE((*store)->Publish(name, AsBytes(data)).has_value());
      if (n == 1) {
        fs::remove(dir.path() / name);
      }
    }
  }
  auto moved = MigrateDataDirectory(dir.path());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->objects, old.objects.size() - 1);
  ExpectNoFilesLeft(dir.path());
  ExpectServed(dir.path(), old);
}

TEST(MigrateTest, EntriesThatAreNotObjectsAreLeftAndNamed) {
  qel::testing::TempDir dir;
  OldDirectory old = MakeOldDirectory(dir.path());
  fs::path stray = dir.path() / "chunks" / "x.y.z" / "stray";
  fs::create_symlink(dir.path() / "meta.db", stray);

  auto moved = MigrateDataDirectory(dir.path());
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "1 entries below " + dir.path().string() +
                                         " are not objects and were left in place, the first is " +
                                         stray.string());
  // The objects were moved all the same, and the server still refuses the directory.
  EXPECT_FALSE(fs::exists(dir.path() / "index"));
  auto refused = Server::Open(Options(dir.path()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), Refusal(dir.path()));

  fs::remove(stray);
  auto finished = MigrateDataDirectory(dir.path());
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(finished->objects, 0u);
  ExpectNoFilesLeft(dir.path());
  ExpectServed(dir.path(), old);
}

TEST(MigrateTest, DirectoriesThatCannotBeMigratedAreRefused) {
  qel::testing::TempDir dir;
  auto running = Server::Open(Options(dir.path() / "running"));
  ASSERT_TRUE(running.has_value()) << running.error().message();
  struct Case {
    const char* name;
    fs::path dir;
    std::string msg;
  };
  const Case cases[] = {
      {"missing", dir.path() / "missing",
       "data directory " + (dir.path() / "missing").string() + " does not exist"},
      {"in use", dir.path() / "running",
       "data directory " + (dir.path() / "running").string() + " is in use by another qel-server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = MigrateDataDirectory(c.dir);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message(), c.msg);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// The program's exit status and everything it wrote.
std::pair<int, std::string> RunProgram(const std::string& args) {
  std::string command = std::string(QEL_BINARY_DIR) + "/src/server/qel-server " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    return {-1, ""};
  }
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(MigrateTest, TheProgramRefusesTheOldLayoutAndMigratesIt) {
  qel::testing::TempDir dir;
  OldDirectory old = MakeOldDirectory(dir.path());
  const std::string data = "'" + dir.path().string() + "'";
  uint64_t bytes = 0;
  for (const auto& [name, contents] : old.objects) {
    bytes += contents.size();
  }
  // Each run's output starts with `out`.
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"start refused", "--listen 127.0.0.1:0 --data " + data, 1,
       "qel-server: " + Refusal(dir.path()) + "\n"},
      {"migrate", "migrate --data " + data, 0,
       "qel-server: moved " + std::to_string(old.objects.size()) + " objects (" +
           std::to_string(bytes) + " bytes) into the object store of " + dir.path().string() +
           "\n"},
      {"migrate again", "migrate --data " + data, 0,
       "qel-server: nothing to migrate: the objects of " + dir.path().string() +
           " are already in its object store\n"},
      {"migrate with server options", "migrate --data " + data + " --listen 127.0.0.1:9", 2,
       "qel-server: migrate takes only --data and --config\n"},
      {"migrate to no remote store", "migrate --data " + data + " --config /dev/null", 1,
       "qel-server: nothing to move: the configuration names no database and no bucket\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, out] = RunProgram(c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_EQ(out.substr(0, c.out.size()), c.out);
  }
  ExpectServed(dir.path(), old);
}

}  // namespace
}  // namespace qel::server::testing
