// qel-server at scale: two instances sharing one PostgreSQL database and one bucket of a Ceph
// gateway, behind nginx as the balancer, with the real qel pushing and cloning through it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ceph_cluster.hpp"
#include "harness.hpp"
#include "pg_cluster.hpp"
#include "server/s3_object_store.hpp"
#include "server/verify.hpp"
#include "shared_stores.hpp"
#include "tree.hpp"

#include "support/temp_dir.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::WriteFile;

// Every push built by PushArgs carries this one value, so pushes differ only in directory, version
// and description.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef01234567";

// Owns the two servers and the balancer for one test. Qel() reaches the servers through the
// balancer, because qel.yaml names only its address. Request() on an element of instances_ asks
// that one server directly, and Bucket() reads the stored objects past both, so a test can compare
// what clients see with what is really held.
class ScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kNginx, X_OK) != 0) {
      GTEST_SKIP() << kNginx << " is not installed (Debian package nginx-light)";
    }
    // This return is neither a skip nor, by itself, a failure, so gtest may still run the test
    // body. balancer_ is then null, which is what Ready() reports.
    if (!NewSharedStores(database_, bucket_)) {
      return;
    }
    home_ = Path("home");
    work_ = Path("work");
    fs::create_directories(home_);
    fs::create_directories(work_);
    // The port is chosen before anything starts because server.yaml must already contain the
    // balancer's address, while the balancer in turn needs the ports of servers that are running.
    // Hence the order: port, configuration, instances, balancer.
    balancer_port_ = FreePort();
    // Every instance announces the balancer: clients never go around it.
    const std::string address = "http://127.0.0.1:" + std::to_string(balancer_port_);
    WriteFile(Path("server.yaml"),
              SharedStoresYaml(database_, bucket_) + "services:\n  meta_address: " + address +
                  "\n  index_address: " + address + "\n  chunk_address: " + address + "\n");
    // Both instances read the same server.yaml and differ only in their data directory, data0 and
    // data1.
    for (int i = 0; i < 2; ++i) {
      instances_.push_back(
          std::make_unique<QelServer>(Path("data" + std::to_string(i)), Path("server.yaml")));
      // A fatal failure here leaves SetUp at once. TearDown still runs, possibly with one instance
      // and no balancer, and has to cope with that.
      ASSERT_TRUE(instances_.back()->running());
    }
    balancer_ = std::make_unique<Balancer>(
        Path("nginx"), balancer_port_,
        std::vector<uint16_t>{instances_[0]->port(), instances_[1]->port()});
    ASSERT_TRUE(balancer_->started()) << balancer_->ErrText();
    WriteFile(Path("qel.yaml"), "server: " + address + "\n");
  }

  void TearDown() override {
    // Neither secret reaches a log line or a message of any instance.
    for (const auto& instance : instances_) {
      // The logs are read while the instances still exist; clear() below destroys them.
      ExpectNoSecretIn(instance->ErrText());
    }
    // The balancer goes before the servers it forwards to.
    balancer_.reset();
    instances_.clear();
  }

  // balancer_ is assigned last in SetUp, after the stores and both instances are up, so null means
  // that SetUp returned early. Each test checks this first, since instances_ may be empty then.
  bool Ready() const { return balancer_ != nullptr; }

  std::string Path(const std::string& relative) const { return dir_ / relative; }

  // Takes args by value, so the -c option is added to a copy. Relative directories in args, such
  // as "src" or "copy", resolve against work_.
  Outcome Qel(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", Path("qel.yaml")});
    return RunQel(home_, args, {.cwd = work_});
  }
  // Leaves out -c: Qel() adds it, but a test that calls StartQel itself has to insert it.
  std::vector<std::string> PushArgs(const std::string& dir, const std::string& version) {
    return {"push",
            "x.y.z",
            version,
            dir,
            "-b",
            "prod",
            "--yes",
            "--hash",
            kHash,
            "--description",
            "version " + version};
  }

  // The bucket as the servers see it.
  std::unique_ptr<qel::server::S3ObjectStore> Bucket() {
    auto store = qel::server::S3ObjectStore::Open(bucket_);
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // store that opened.
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  // The chunks in the bucket for x.y.z, each name as often as it is listed.
  std::multiset<std::string> StoredChunks() {
    // A multiset keeps a name that is listed twice, which a set would hide from the size checks in
    // the tests.
    std::multiset<std::string> out;
    auto bucket = Bucket();
    if (!bucket) {
      return out;
    }
    auto listed = bucket->List("chunks/x.y.z/", [&](std::string_view name, uint64_t) {
      // stem() drops the directories and the extension, leaving the identity in the form
      // IndexChunks returns.
      out.insert(fs::path(name).stem().string());
      return Result<void>();
    });
    EXPECT_TRUE(listed.has_value()) << listed.error().message();
    return out;
  }

  // The chunks named by the index of committed version `version`.
  std::set<std::string> IndexChunks(const std::string& version) {
    std::set<std::string> out;
    // Asks the last instance because one test kills instances_[0] and still needs this answer
    // afterwards.
    auto [status, body] = instances_.back()->Request(
        "GET",
        "/meta/get_repo_version?name=x.y.z&branch=prod&system=linux.amd64&version=" + version);
    EXPECT_EQ(status, 200) << body;
    size_t at = body.find("\"id\":\"");
    EXPECT_NE(at, std::string::npos) << body;
    if (at == std::string::npos) {
      return out;
    }
    // The searched text "id":" is 6 characters long, so at + 6 is the first character of the
    // identity, of which 32 are taken.
    std::string id = body.substr(at + 6, 32);
    auto bucket = Bucket();
    auto index = bucket->Read("index/" + id, 1 << 26);
    // Two layers must both hold a value: the read itself may fail, or it may succeed and yield no
    // object.
    EXPECT_TRUE(index.has_value() && index->has_value()) << id;
    if (!index || !*index) {
      return out;
    }
    auto ids = qel::server::IndexChunkIDs(
        ByteSpan(reinterpret_cast<const uint8_t*>((*index)->data()), (*index)->size()));
    EXPECT_TRUE(ids.has_value());
    // After a failure value_or gives an empty list and the loop does nothing. A chunk that the
    // index names several times ends up in the set once.
    for (const auto& c : ids.value_or(std::vector<castore::ChunkID>{})) {
      out.insert(c.String());
    }
    return out;
  }

  // Counts since the instance started, not since the last push; a test that wants one push's share
  // subtracts an earlier count.
  size_t ChunkUploads(size_t instance) {
    instances_[instance]->Sync();
    size_t n = 0;
    for (const AccessLine& l : instances_[instance]->AccessLog()) {
      // The condition is a bool and adds 0 or 1. Only uploads answered with 200 count.
      n += l.method == "PUT" && l.path.starts_with("/chunk/") && l.status == 200;
    }
    return n;
  }

  // Declared first and so destroyed last, after the processes whose files lie in it.
  qel::testing::TempDir dir_;
  std::string database_;
  qel::server::S3Settings bucket_;
  std::string home_;
  std::string work_;
  uint16_t balancer_port_ = 0;
  std::vector<std::unique_ptr<QelServer>> instances_;
  std::unique_ptr<Balancer> balancer_;
};

TEST_F(ScaleTest, PushAndCloneThroughTwoInstancesOnPostgresAndTheGateway) {
  if (!Ready()) {
    return;
  }
  MakeSampleTree(Path("work/src"));
  // 3 << 20 is 3145728 bytes. The checks below need enough chunks for each instance to receive at
  // least one.
  WriteRandomFile(Path("work/src/big.bin"), 3 << 20, 7);
  Outcome push = Qel(PushArgs("src", "0.0.1"));
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  // Both instances took uploads: the balancer spread the push.
  EXPECT_GT(ChunkUploads(0), 0u);
  EXPECT_GT(ChunkUploads(1), 0u);

  Outcome clone = Qel({"clone", "x.y.z", "-d", "copy"});
  ASSERT_EQ(clone.status, 0) << clone.out << clone.err;
  EXPECT_EQ(DescribeTree(Path("work/copy")), DescribeTree(Path("work/src")));

  // The latest version is the same whichever instance answers.
  for (const auto& instance : instances_) {
    auto [status, body] = instance->Request(
        "GET", "/meta/get_repo_version?name=x.y.z&branch=prod&system=linux.amd64&version=");
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("\"version\":\"0.0.1\""), std::string::npos) << body;
  }
  // The bucket holds exactly the chunks of the version, under the names clients see.
  std::set<std::string> named = IndexChunks("0.0.1");
  std::multiset<std::string> stored = StoredChunks();
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), named);
  // Comparing as sets cannot show a repeated name: a, a, b equals a, b as a set, but the sizes are
  // 3 and 2.
  EXPECT_EQ(stored.size(), named.size());
}

// The first push may succeed or fail, depending on how the client copes with the loss, so both
// outcomes are accepted and each has its own checks.
TEST_F(ScaleTest, PushSurvivesLosingAnInstanceAndARepeatUploadsOnlyWhatIsMissing) {
  if (!Ready()) {
    return;
  }
  fs::create_directories(Path("work/src"));
  for (int i = 0; i < 4; ++i) {
    // The seeds 100 to 103 give the four files different contents, 16 MiB in all, so that the push
    // is still under way when the instance dies.
    WriteRandomFile(Path("work/src/part" + std::to_string(i)), 4 << 20, 100 + i);
  }
  std::vector<std::string> args = PushArgs("src", "1.0.0");
  args.insert(args.begin(), {"-c", Path("qel.yaml")});
  // StartQel returns while the push is running, which Qel() would not do.
  Process push = StartQel(home_, args, {.cwd = work_}, false);
  // Killed once it has taken some of the uploads.
  ASSERT_TRUE(instances_[0]->WaitForLog([](const std::vector<AccessLine>& lines) {
    size_t n = 0;
    for (const AccessLine& l : lines) {
      // Counts requests whatever their status, unlike ChunkUploads.
      n += l.method == "PUT" && l.path.starts_with("/chunk/");
    }
    return n >= 5;
  }));
  instances_[0]->Signal(SIGKILL);
  const int status = push.Wait();

  auto [found, body] = instances_[1]->Request(
      "GET", "/meta/get_repo_version?name=x.y.z&branch=prod&system=linux.amd64&version=1.0.0");
  // Reserved before any upload: the version is known, committed or not.
  EXPECT_EQ(found, 200) << body;
  if (status == 0) {
    // The spelling "commited" is the text matched in the reply. If it were changed here alone,
    // this check would fail, while the opposite check below would pass without proving anything.
    EXPECT_NE(body.find("\"status\":\"commited\""), std::string::npos) << body;
  } else {
    // Failed cleanly: the version is not committed, and pushing again completes it without
    // sending again what the first push stored.
    EXPECT_EQ(body.find("\"status\":\"commited\""), std::string::npos) << body;
    const size_t stored_before = StoredChunks().size();
    ASSERT_GT(stored_before, 0u);
    // Instance 0 is dead, so every upload of the repeated push must appear in the log of instance
    // 1.
    const size_t uploads_before = ChunkUploads(1);
    Outcome again = Qel(PushArgs("src", "1.0.0"));
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const size_t total = IndexChunks("1.0.0").size();
    // With 40 chunks in the index and 25 already stored, at most 15 uploads are allowed. The
    // subtraction is unsigned and relies on the stored chunks all belonging to this version.
    EXPECT_LE(ChunkUploads(1) - uploads_before, total - stored_before);
  }
  Outcome clone = Qel({"clone", "x.y.z", "-d", "copy"});
  ASSERT_EQ(clone.status, 0) << clone.out << clone.err;
  EXPECT_EQ(DescribeTree(Path("work/copy")), DescribeTree(Path("work/src")));
}

TEST_F(ScaleTest, OverlappingPushesThroughBothInstancesAllCommitCompleteAndStoreEachChunkOnce) {
  if (!Ready()) {
    return;
  }
  constexpr int kClients = 3;
  // Every tree shares one large file with the others and has one of its own.
  for (int c = 0; c < kClients; ++c) {
    const std::string root = Path("work/t" + std::to_string(c));
    MakeSampleTree(root, c);
    // The same seed gives every tree an identical 2 MiB file, so the clients compete to store the
    // same chunks; own.bin has a seed per client.
    WriteRandomFile(root + "/shared.bin", 2 << 20, 42);
    WriteRandomFile(root + "/own.bin", 1 << 20, 1000 + static_cast<uint64_t>(c));
  }
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated.
  std::vector<Outcome> pushed(kClients);
  {
    // The jthreads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value, since the loop changes it while the threads run.
      clients.emplace_back([&, c] {
        pushed[static_cast<size_t>(c)] =
            Qel(PushArgs("t" + std::to_string(c), "2.0." + std::to_string(c)));
      });
    }
  }
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(pushed[static_cast<size_t>(c)].status, 0)
        << pushed[static_cast<size_t>(c)].out << pushed[static_cast<size_t>(c)].err;
  }
  std::set<std::string> named;
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    const std::string version = "2.0." + std::to_string(c);
    std::set<std::string> chunks = IndexChunks(version);
    // Chunks shared by several versions enter the union once, and the bucket must list them once
    // too.
    named.insert(chunks.begin(), chunks.end());
    const std::string copy = "copy" + std::to_string(c);
    Outcome clone = Qel({"clone", "x.y.z", version, "-d", copy});
    ASSERT_EQ(clone.status, 0) << clone.out << clone.err;
    EXPECT_EQ(DescribeTree(Path("work/" + copy)), DescribeTree(Path("work/t" + std::to_string(c))));
  }
  std::multiset<std::string> stored = StoredChunks();
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), named);
  EXPECT_EQ(stored.size(), named.size()) << "a chunk is listed more than once";
}

TEST_F(ScaleTest, AStoreStoppedDuringAPushFailsItCleanlyAndThePushSucceedsOnceItIsBack) {
  if (!Ready()) {
    return;
  }
  struct Case {
    const char* store;
    std::function<void()> stop;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"gateway", qel::server::testing::PauseTestGateway, qel::server::testing::ResumeTestGateway},
      {"database", qel::server::testing::PauseTestCluster, qel::server::testing::ResumeTestCluster},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    const std::string tree = "src" + std::to_string(n);
    // n is incremented here, after the tree was named: the first case uses src0 and 3.0.0, but its
    // seeds below are computed with n = 1, giving 210 to 212. The second case gets 220 to 222, so
    // it cannot reuse the chunks of the first.
    const std::string version = "3.0." + std::to_string(n++);
    fs::create_directories(Path("work/" + tree));
    for (int i = 0; i < 3; ++i) {
      WriteRandomFile(Path("work/" + tree + "/part" + std::to_string(i)), 4 << 20,
                      static_cast<uint64_t>(200 + 10 * n + i));
    }
    // The log still holds the uploads of the previous case, so the wait below counts from here.
    const size_t before = ChunkUploads(0);
    std::vector<std::string> args = PushArgs(tree, version);
    args.insert(args.begin(), {"-c", Path("qel.yaml")});
    Process push = StartQel(home_, args, {.cwd = work_}, false);
    ASSERT_TRUE(instances_[0]->WaitForLog([&](const std::vector<AccessLine>& lines) {
      size_t uploads = 0;
      for (const AccessLine& l : lines) {
        uploads += l.method == "PUT" && l.path.starts_with("/chunk/") && l.status == 200;
      }
      return uploads >= before + 3;
    }));
    c.stop();
    // The store stays stopped until the push has exited, and is resumed before any check, so that
    // a failed check cannot leave it paused.
    const int status = push.Wait();
    c.start();
    EXPECT_NE(status, 0) << "the push cannot complete without the " << c.store;
    auto [found, body] = instances_[1]->Request(
        "GET",
        "/meta/get_repo_version?name=x.y.z&branch=prod&system=linux.amd64&version=" + version);
    EXPECT_EQ(found, 200) << body;
    EXPECT_EQ(body.find("\"status\":\"commited\""), std::string::npos) << body;
    // Repeats the same directory and version, which must complete the version that the failed push
    // left uncommitted.
    Outcome again = Qel(PushArgs(tree, version));
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const std::string copy = "copy-" + std::string(c.store);
    Outcome clone = Qel({"clone", "x.y.z", version, "-d", copy});
    ASSERT_EQ(clone.status, 0) << clone.out << clone.err;
    EXPECT_EQ(DescribeTree(Path("work/" + copy)), DescribeTree(Path("work/" + tree)));
  }
}

}  // namespace
}  // namespace qel::e2e
