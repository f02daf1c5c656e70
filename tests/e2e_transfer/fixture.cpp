#include "fixture.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ceph_cluster.hpp"
#include "pg_cluster.hpp"
#include "shared_stores.hpp"

namespace qel::e2e {

using qel::testing::WriteFile;

bool ScaledSetUp() {
  const char* setup = std::getenv("QEL_E2E_SETUP");
  return setup != nullptr && std::string_view(setup) == "scaled";
}

ServiceUnderTest::ServiceUnderTest(const std::string& data_dir, const std::string& config) {
  instances_.push_back(std::make_unique<QelServer>(data_dir, config));
  port_ = instances_.back()->port();
  seen_.assign(1, 0);
}

ServiceUnderTest::ServiceUnderTest(const std::string& data_dir, const std::string& config,
                                   int instances, const std::string& balancer_dir, uint16_t port) {
  std::vector<uint16_t> upstreams;
  for (int i = 0; i < instances; ++i) {
    instances_.push_back(std::make_unique<QelServer>(data_dir + "-" + std::to_string(i), config));
    if (!instances_.back()->running()) {
      return;
    }
    upstreams.push_back(instances_.back()->port());
  }
  seen_.assign(instances_.size(), 0);
  balancer_ = std::make_unique<Balancer>(balancer_dir, port, upstreams);
  if (!balancer_->started()) {
    ADD_FAILURE() << "nginx did not start: " << balancer_->ErrText();
    return;
  }
  port_ = port;
}

ServiceUnderTest::~ServiceUnderTest() {
  // The balancer first: nothing reaches an instance that is stopping.
  balancer_.reset();
  instances_.clear();
}

bool ServiceUnderTest::running() const {
  if (port_ == 0) {
    return false;
  }
  for (const auto& instance : instances_) {
    if (!instance->running()) {
      return false;
    }
  }
  return true;
}

uint16_t ServiceUnderTest::port() const { return port_; }

std::string ServiceUnderTest::address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<AccessLine> ServiceUnderTest::AccessLog() const {
  if (instances_.size() == 1) {
    return instances_.front()->AccessLog();
  }
  std::scoped_lock lock(mu_);
  for (size_t i = 0; i < instances_.size(); ++i) {
    std::vector<AccessLine> lines = instances_[i]->AccessLog();
    for (size_t n = seen_[i]; n < lines.size(); ++n) {
      merged_.push_back(lines[n]);
    }
    seen_[i] = std::max(seen_[i], lines.size());
  }
  return merged_;
}

void ServiceUnderTest::Sync() {
  for (const auto& instance : instances_) {
    instance->Sync();
  }
}

bool ServiceUnderTest::WaitForLog(const std::function<bool(const std::vector<AccessLine>&)>& pred) {
  if (instances_.size() == 1) {
    return instances_.front()->WaitForLog(pred);
  }
  // The lines come from several streams, and no one of them can be waited on: look again
  // every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred(AccessLog())) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::pair<int, std::string> ServiceUnderTest::Request(const std::string& method,
                                                      const std::string& path,
                                                      const std::string& body,
                                                      const std::string& token) const {
  return HttpExchange(port_, method, path, body, token);
}

std::string ServiceUnderTest::ErrText() const {
  std::string out;
  for (const auto& instance : instances_) {
    out += instance->ErrText();
  }
  return out;
}

void TransferTest::SetUp() {
  home_ = Path("home");
  work_ = Path("work");
  data_ = Path("data");
  config_ = Path("qel.yaml");
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(work_);
  if (ScaledSetUp()) {
    if (::access(kNginx, X_OK) != 0) {
      GTEST_SKIP() << kNginx << " is not installed (Debian package nginx-light)";
    }
    if (!NewSharedStores(database_, bucket_)) {
      return;
    }
  }
  RestartServer("");
}

void TransferTest::TearDown() {
  if (server_ && ScaledSetUp()) {
    // Neither secret reaches a log line or a message of any instance.
    ExpectNoSecretIn(server_->ErrText());
  }
  server_.reset();
}

void TransferTest::RestartServer(const std::string& server_yaml, const std::string& client_extra) {
  server_.reset();
  if (!ScaledSetUp()) {
    std::string server_config;
    if (!server_yaml.empty()) {
      server_config = Path("server.yaml");
      WriteFile(server_config, server_yaml);
    }
    server_ = std::make_unique<ServiceUnderTest>(data_, server_config);
  } else {
    // The balancer keeps its port across restarts, so that what clients recorded stays valid.
    if (balancer_port_ == 0) {
      balancer_port_ = FreePort();
    }
    const std::string address = "http://127.0.0.1:" + std::to_string(balancer_port_);
    std::string yaml = SharedStoresYaml(database_, bucket_);
    // Every instance announces the balancer, unless the case names addresses of its own.
    if (server_yaml.find("services:") == std::string::npos) {
      yaml += "services:\n  meta_address: " + address + "\n  index_address: " + address +
              "\n  chunk_address: " + address + "\n";
    }
    WriteFile(Path("server.yaml"), yaml + server_yaml);
    server_ = std::make_unique<ServiceUnderTest>(data_, Path("server.yaml"), 2, Path("balancer"),
                                                 balancer_port_);
  }
  ASSERT_TRUE(server_->running());
  WriteFile(config_, "server: " + server_->address() + "\n" + client_extra);
}

void TransferTest::WithObjectStore(const std::function<void(qel::server::ObjectStore&)>& use) {
  if (ScaledSetUp()) {
    // The bucket is shared and open to any number of users: the instances keep running.
    auto store = qel::server::S3ObjectStore::Open(bucket_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    use(**store);
    return;
  }
  server_.reset();
  {
    auto store = qel::server::OpenObjectStore(data_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    use(**store);
  }
  RestartServer("");
}

std::string FirstChunkOf(const qel::server::ObjectStore& store) {
  std::string first;
  auto listed = store.List("chunks/x.y.z/", [&](std::string_view name, uint64_t) {
    first = name;
    return Fail("found");
  });
  EXPECT_FALSE(listed.has_value()) << "no chunk stored";
  return first;
}

std::set<std::string> TransferTest::StoredChunks() {
  std::set<std::string> ids;
  WithObjectStore([&](qel::server::ObjectStore& store) {
    auto listed = store.List("chunks/x.y.z/", [&](std::string_view name, uint64_t) {
      ids.insert(std::filesystem::path(name).stem().string());
      return Result<void>();
    });
    EXPECT_TRUE(listed.has_value()) << listed.error().message();
  });
  return ids;
}

Outcome TransferTest::Qel(std::vector<std::string> args, QelOptions options) {
  args.insert(args.begin(), {"-c", config_});
  if (options.cwd.empty()) {
    options.cwd = work_;
  }
  return RunQel(home_, args, options);
}

Process TransferTest::StartQelProcess(std::vector<std::string> args, QelOptions options,
                                      bool stdin_pipe) {
  args.insert(args.begin(), {"-c", config_});
  if (options.cwd.empty()) {
    options.cwd = work_;
  }
  return StartQel(home_, args, options, stdin_pipe);
}

size_t TransferTest::Mark() {
  server_->Sync();
  return server_->AccessLog().size();
}

std::vector<AccessLine> TransferTest::RequestsSince(size_t mark) {
  server_->Sync();
  std::vector<AccessLine> all = server_->AccessLog();
  return std::vector<AccessLine>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

void TransferTest::WaitForCount(const std::string& method, const std::string& prefix, size_t n) {
  const bool seen = server_->WaitForLog(
      [&](const std::vector<AccessLine>& lines) { return Count(lines, method, prefix) >= n; });
  EXPECT_TRUE(seen) << "the server ended before logging " << n << " " << method << " " << prefix;
}

void TransferTest::Push(const std::string& dir, const std::string& version) {
  server_->Sync();
  const size_t commits = Count(server_->AccessLog(), "PUT", "/meta/commit_repo_version");
  Outcome r = Qel({"push", "x.y.z", version, dir, "-b", "prod", "--yes", "--hash", kHash,
                   "--description", "version " + version});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.out, "");
  WaitForCount("PUT", "/meta/commit_repo_version", commits + 1);
}

std::string Failure(const std::string& command, const std::string& message) {
  return "[E] " + message + "\n\nRun 'qel " + command + " --help' for usage.\n\n";
}

size_t Count(const std::vector<AccessLine>& lines, const std::string& method,
             const std::string& prefix) {
  size_t n = 0;
  for (const AccessLine& l : lines) {
    n += l.method == method && l.path.starts_with(prefix) ? 1 : 0;
  }
  return n;
}

}  // namespace qel::e2e
