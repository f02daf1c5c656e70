// Damage to the local object store: what a start keeps, refuses and never writes over, what a
// salvage brings back, and objects found damaged while the store serves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "object_listing.hpp"
#include "server/pack_object_store.hpp"
#include "server/pack_salvage.hpp"
#include "test_server.hpp"

#include "qel/base/core/endian.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

namespace fs = std::filesystem;

ByteSpan AsBytes(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::unique_ptr<PackObjectStore> OpenOrFail(const fs::path& dir, uint64_t pack_bytes = 1 << 30) {
  auto store = PackObjectStore::Open(dir, pack_bytes);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store.has_value() ? std::move(*store) : nullptr;
}

std::string ChunkName(const std::string& repo, const TestChunk& c) {
  return "chunks/" + repo + "/" + c.hex.substr(0, 4) + "/" + c.hex + ".cacnk";
}

std::string IndexName(int i) { return fmt::format("index/{:032x}", 0xabc000 + i); }

// Where each block of the record area at the start of `pack` begins and ends.
std::vector<std::pair<size_t, size_t>> Blocks(const std::string& pack) {
  std::vector<std::pair<size_t, size_t>> blocks;
  const auto* p = reinterpret_cast<const uint8_t*>(pack.data());
  for (size_t at = 0; at + 24 <= pack.size() && GetU32LE(p + at) == 0x524c4551;) {
    size_t end = at + 24 + GetU32LE(p + at + 8);
    blocks.emplace_back(at, end);
    at = end;
  }
  return blocks;
}

using Round = std::vector<PackObjectStore::NamedObject>;

// A store of three rounds in one pack, each two chunks and an index, in the order recorded.
std::vector<Round> ThreeRounds(const fs::path& dir) {
  std::vector<Round> rounds;
  auto store = OpenOrFail(dir);
  if (!store) {
    return rounds;
  }
  for (int round = 0; round < 3; ++round) {
    Round batch;
    for (int i = 0; i < 2; ++i) {
      TestChunk c = MakeChunk(PlainBytes(static_cast<uint64_t>(10 * round + i), 3000));
      batch.push_back({ChunkName("x.y.z", c), c.body});
    }
    batch.push_back({IndexName(round), std::string(1000 + 10 * round, static_cast<char>('i'))});
    EXPECT_TRUE(store->PublishAll(batch).has_value());
    rounds.push_back(std::move(batch));
  }
  return rounds;
}

// The objects of `rounds` by name.
std::map<std::string, std::string> ByName(const std::vector<Round>& rounds) {
  std::map<std::string, std::string> out;
  for (const Round& r : rounds) {
    for (const auto& o : r) {
      out[o.name] = o.data;
    }
  }
  return out;
}

void ExpectStored(const ObjectStore& store, const std::map<std::string, std::string>& want) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : want) {
    names.push_back(name);
    auto read = store.Read(name, 1 << 20);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message();
    EXPECT_EQ(*read, std::optional<std::string>(bytes)) << name;
  }
  EXPECT_EQ(Listed(store, ""), names);
}

// Damage to the record area before its end refuses the start and changes nothing; a salvage
// keeps every object that checks and the store opens again.
TEST(PackDamageTest, DamagedRecordAreaRefusesTheStartAndSalvageKeepsWhatChecks) {
  struct Case {
    const char* name;
    // Damages the pack; returns the offset of the block that no longer checks.
    std::function<size_t(std::string&)> damage;
    // How many of the objects recorded in the damaged block the salvage cannot keep.
    size_t lost;
  };
  const Case cases[] = {
      // The first record's name: the repository part of a chunk name becomes invalid.
      {"byte 34 of the pack",
       [](std::string& p) {
         p[34] ^= static_cast<char>(0x80);
         return 0;
       },
       1},
      {"the checksum of a middle block",
       [](std::string& p) {
         auto b = Blocks(p)[1];
         p[b.first + 12] ^= 1;
         return b.first;
       },
       0},
      {"the magic of a middle block",
       [](std::string& p) {
         auto b = Blocks(p)[1];
         p[b.first] = 'X';
         return b.first;
       },
       0},
      {"the length of the first block",
       [](std::string& p) {
         p[10] ^= 1;  // longer than it is: its records still parse
         return 0;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::testing::TempDir dir;
    fs::path objects = dir.path() / "objects";
    std::vector<Round> rounds = ThreeRounds(objects);
    std::map<std::string, std::string> stored = ByName(rounds);
    ASSERT_EQ(stored.size(), 9u);
    fs::path pack = objects / "packs" / "00000001.pack";
    std::string bytes = qel::testing::ReadFile(pack);
    ASSERT_EQ(Blocks(bytes).size(), 3u);
    size_t at = c.damage(bytes);
    qel::testing::WriteFile(pack, bytes);

    auto refused = PackObjectStore::Open(objects);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              fmt::format("cannot open the object store in {}: the record area of pack {} is "
                          "damaged at offset {}; nothing was changed. To keep every object of it "
                          "that checks, stop every qel-server using the data directory and run "
                          "once: qel-server salvage --data {}",
                          objects.string(), pack.string(), at, dir.path().string()));
    EXPECT_EQ(qel::testing::ReadFile(pack), bytes) << "a refused start wrote into the pack";
    EXPECT_EQ(fs::directory_iterator(objects / "packs")->path(), pack);

    auto report = SalvagePacks(objects);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->packs, std::vector<std::string>{pack.string()});
    EXPECT_EQ(report->dropped.size(), c.lost);
    EXPECT_EQ(report->kept, stored.size() - c.lost);
    std::string after = qel::testing::ReadFile(pack);
    EXPECT_EQ(after, bytes) << "the salvage wrote into the damaged pack";
    // What the damage made unreadable is the first record of the first round.
    for (size_t i = 0; i < c.lost; ++i) {
      stored.erase(rounds[0][i].name);
    }
    // Twice: the second start reads the salvaged records as any others.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      auto store = OpenOrFail(objects);
      ASSERT_TRUE(store);
      ExpectStored(*store, stored);
    }
    // Run again, a salvage finds nothing to do.
    auto again = SalvagePacks(objects);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(again->packs.empty());
  }
}

// The objects a start reads are those of each pack's last round: one whose bytes changed is
// dropped alone, and logged; the rest of its round and every earlier round stay.
TEST(PackDamageTest, ADamagedObjectOfTheLastRoundIsDroppedAloneAndNothingIsWrittenOver) {
  qel::testing::TempDir dir;
  std::map<std::string, std::string> stored = ByName(ThreeRounds(dir.path()));
  ASSERT_EQ(stored.size(), 9u);
  fs::path pack = dir.path() / "packs" / "00000001.pack";
  std::string bytes = qel::testing::ReadFile(pack);
  // The index of the last round.
  const std::string victim = IndexName(2);
  size_t at = bytes.rfind(stored[victim]);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 500] ^= 1;
  qel::testing::WriteFile(pack, bytes);
  stored.erase(victim);
  const size_t records_end = Blocks(bytes).back().second;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    ExpectStored(*store, stored);
    std::string now = qel::testing::ReadFile(pack);
    EXPECT_EQ(now.substr(0, records_end), bytes.substr(0, records_end));
    EXPECT_EQ(now.substr(8 << 20), bytes.substr(8 << 20)) << "the objects' bytes changed";
  }
  // Uploaded again, it is stored anew.
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Publish(victim, AsBytes("again")).has_value());
  EXPECT_EQ(store->Read(victim, 100).value(), std::optional<std::string>("again"));
}

// A round a crash cut short at the end of the pack being filled is skipped, and the seal that
// says so goes after its bytes, never over them.
TEST(PackDamageTest, ATornLastRoundIsSkippedWithoutWritingOverIt) {
  qel::testing::TempDir dir;
  std::vector<Round> rounds = ThreeRounds(dir.path());
  ASSERT_EQ(rounds.size(), 3u);
  fs::path pack = dir.path() / "packs" / "00000001.pack";
  std::string bytes = qel::testing::ReadFile(pack);
  auto last = Blocks(bytes).back();
  // The last block's tail never reached the disk: the last round goes.
  bytes.replace(last.second - 40, 40, 40, '\0');
  qel::testing::WriteFile(pack, bytes);
  rounds.pop_back();
  std::map<std::string, std::string> stored = ByName(rounds);
  ASSERT_EQ(stored.size(), 6u);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    ExpectStored(*store, stored);
    std::string now = qel::testing::ReadFile(pack);
    EXPECT_EQ(now.substr(0, last.second - 40), bytes.substr(0, last.second - 40));
    const std::string later = fmt::format("index/later{}", start);
    ASSERT_TRUE(store->Publish(later, AsBytes("x")).has_value());
    stored[later] = "x";
  }
}

// Later packs keep their say over a salvaged one: what they replaced or removed stays so, and
// what the damaged pack removed stays removed.
TEST(PackDamageTest, SalvageKeepsWhatLaterPacksReplacedAndRemoved) {
  qel::testing::TempDir dir;
  const uint64_t small = 4000;  // a pack holds an object or two
  auto body = [](int i) { return MakeChunk(PlainBytes(static_cast<uint64_t>(i), 9000)); };
  std::map<std::string, std::string> want;
  {
    auto store = OpenOrFail(dir.path(), small);
    ASSERT_TRUE(store);
    // Pack 1: three rounds.
    ASSERT_TRUE(store->Publish(IndexName(1), AsBytes("one")).has_value());
    ASSERT_TRUE(store->Publish(IndexName(2), AsBytes("two")).has_value());
    ASSERT_TRUE(store->Publish(IndexName(3), AsBytes("three")).has_value());
    ASSERT_TRUE(store->Remove(IndexName(3)).has_value());
    TestChunk c = body(1);
    ASSERT_TRUE(store->Publish(ChunkName("a.b.c", c), AsBytes(c.body)).has_value());
    want[ChunkName("a.b.c", c)] = c.body;
    // Later packs: replace one, remove another.
    for (int i = 2; i < 6; ++i) {
      TestChunk more = body(i);
      ASSERT_TRUE(store->Publish(ChunkName("a.b.c", more), AsBytes(more.body)).has_value());
      want[ChunkName("a.b.c", more)] = more.body;
    }
    ASSERT_TRUE(store->Publish(IndexName(1), AsBytes("one, replaced")).has_value());
    ASSERT_TRUE(store->Remove(IndexName(2)).has_value());
    want[IndexName(1)] = "one, replaced";
  }
  ASSERT_TRUE(fs::exists(dir.path() / "packs" / "00000002.pack"));
  fs::path pack = dir.path() / "packs" / "00000001.pack";
  std::string bytes = qel::testing::ReadFile(pack);
  ASSERT_GE(Blocks(bytes).size(), 3u);
  bytes[Blocks(bytes)[0].first + 13] ^= 1;  // the first block's checksum
  qel::testing::WriteFile(pack, bytes);
  ASSERT_FALSE(PackObjectStore::Open(dir.path(), small).has_value());
  auto report = SalvagePacks(dir.path());
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->dropped.empty());
  auto store = OpenOrFail(dir.path(), small);
  ASSERT_TRUE(store);
  ExpectStored(*store, want);
}

// An object whose bytes change while the store serves is never handed out: the read that finds
// it answers as for a missing object, and from then on it is absent, across starts, until it is
// stored again.
TEST(PackDamageTest, AnObjectFoundDamagedWhenReadIsTakenOutOfService) {
  struct Case {
    const char* name;
    size_t size;
    std::function<Result<bool>(const ObjectStore&, const std::string&)> read;  // true: found
  };
  auto read = [](const ObjectStore& s, const std::string& n) -> Result<bool> {
    QEL_TRY_ASSIGN(auto got, s.Read(n, 8 << 20));
    return got.has_value();
  };
  auto send = [](const ObjectStore& s, const std::string& n) -> Result<bool> {
    QEL_TRY_ASSIGN(auto got, s.ReadForSending(n, 8 << 20));
    return got.has_value();
  };
  const Case cases[] = {
      {"read", 3000, read},
      {"sent, small", 3000, send},
      {"sent, larger than is read in one piece", 3 << 20, send},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::testing::TempDir dir;
    const std::string object(c.size, 'o');
    const std::string name = IndexName(7);
    {
      auto store = OpenOrFail(dir.path());
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->Publish(name, AsBytes(object)).has_value());
      ASSERT_TRUE(store->Publish("index/other", AsBytes("other")).has_value());
      // Changed on disk under the running store.
      int fd = ::open((dir.path() / "packs" / "00000001.pack").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "O", 1, (8 << 20) + static_cast<off_t>(c.size / 2)), 1);
      ::close(fd);
      EXPECT_EQ(store->Size(name).value(), std::optional<uint64_t>(c.size));
      auto found = c.read(*store, name);
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_FALSE(*found);
      EXPECT_EQ(store->Size(name).value(), std::nullopt);
      EXPECT_EQ(Listed(*store, ""), std::vector<std::string>{"index/other"});
    }
    auto store = OpenOrFail(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Size(name).value(), std::nullopt);
    ASSERT_TRUE(store->Publish(name, AsBytes(object)).has_value());
    EXPECT_EQ(store->Read(name, 8 << 20).value(), std::optional<std::string>(object));
  }
}

TEST(PackDamageTest, CheckingAnObjectTakesOutOnlyTheCopyItJudged) {
  qel::testing::TempDir dir;
  auto store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Publish("index/a", AsBytes("first")).has_value());
  auto intact = [](ByteSpan) { return std::optional<std::string>(); };
  EXPECT_EQ(store->CheckObject("index/a", 100, intact).value(), ObjectStore::Checked::kIntact);
  EXPECT_EQ(store->CheckObject("index/none", 100, intact).value(), ObjectStore::Checked::kAbsent);
  // A publication of the name while the judged copy is being judged is kept.
  auto replaced_meanwhile = [&](ByteSpan seen) {
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "first");
    EXPECT_TRUE(store->Publish("index/a", AsBytes("second")).has_value());
    return std::optional<std::string>("it is not what its name promises");
  };
  EXPECT_EQ(store->CheckObject("index/a", 100, replaced_meanwhile).value(),
            ObjectStore::Checked::kDamaged);
  EXPECT_EQ(store->Read("index/a", 100).value(), std::optional<std::string>("second"));
  auto damaged = [](ByteSpan) { return std::optional<std::string>("damaged"); };
  EXPECT_EQ(store->CheckObject("index/a", 100, damaged).value(), ObjectStore::Checked::kDamaged);
  EXPECT_EQ(store->Read("index/a", 100).value(), std::nullopt);
  store.reset();
  store = OpenOrFail(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Size("index/a").value(), std::nullopt);
}

}  // namespace
}  // namespace qel::server::testing
