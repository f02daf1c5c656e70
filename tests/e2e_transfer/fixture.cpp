#include "fixture.hpp"

#include <filesystem>

namespace qel::e2e {

using qel::testing::WriteFile;

void TransferTest::SetUp() {
  home_ = Path("home");
  work_ = Path("work");
  data_ = Path("data");
  config_ = Path("qel.yaml");
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(work_);
  RestartServer("");
}

void TransferTest::RestartServer(const std::string& server_yaml, const std::string& client_extra) {
  server_.reset();
  std::string server_config;
  if (!server_yaml.empty()) {
    server_config = Path("server.yaml");
    WriteFile(server_config, server_yaml);
  }
  server_ = std::make_unique<QelServer>(data_, server_config);
  ASSERT_TRUE(server_->running());
  WriteFile(config_, "server: " + server_->address() + "\n" + client_extra);
}

void TransferTest::WithObjectStore(const std::function<void(qel::server::ObjectStore&)>& use) {
  server_.reset();
  {
    auto store = qel::server::OpenObjectStore(data_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    use(**store);
  }
  RestartServer("");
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
