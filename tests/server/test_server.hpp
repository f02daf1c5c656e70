#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server.hpp"
#include <nlohmann/json.hpp>

// Helpers shared by the server tests: an in-process server on 127.0.0.1 with its own data
// directory, and builders of valid chunks and indexes made with the project's own code.
namespace qel::server::testing {

using nlohmann::json;

// Starts a server on 127.0.0.1 port 0 over `data_dir`; stops it on destruction. The access log
// is kept in memory.
class TestServer {
 public:
  explicit TestServer(std::filesystem::path data_dir, ServerConfig config = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return server_->port(); }
  std::string address() const { return server_->BaseAddress(); }
  const Server& server() const { return *server_; }
  // A client of this server; `token`, when non-empty, is sent as the Authorization header.
  std::unique_ptr<httplib::Client> Client(const std::string& token = "") const;
  std::vector<std::string> LogLines() const;
  // The number of objects stored whose names start with `prefix` ("chunks/x.y.z/", "index/").
  size_t StoredObjects(const std::string& prefix) const;
  // Stops serving and waits until every request in progress has finished.
  void Stop();

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  mutable std::mutex log_mu_;  // guards log_
  std::vector<std::string> log_;
};

// A chunk: its plain bytes, identity (hex) and storage form.
struct TestChunk {
  std::string plain;
  std::string hex;
  std::string body;
};

// The chunk of `plain`, compressed with the project's Compress.
TestChunk MakeChunk(const std::string& plain);
// Distinct, moderately compressible plain bytes of `size` bytes derived from `seed`.
std::string PlainBytes(uint64_t seed, size_t size);
// "/chunk/<repo>/<xxxx>/<hex>.cacnk"
std::string ChunkPath(const std::string& repo, const TestChunk& c);
// The index file listing `chunks` in order, as the client writes it.
std::string MakeIndex(const std::vector<TestChunk>& chunks);

// Flips a bit of the middle byte of `bytes` where they sit in the first pack of the server whose
// data directory is `data` (the server may be running: its next read sees the change).
void DamageInPack(const std::filesystem::path& data, const std::string& bytes);

// Sends `request` as it is on a new connection to 127.0.0.1:`port` and returns everything the
// server sends back until it closes the connection (so the request should say
// "Connection: close").
std::string RawExchange(uint16_t port, const std::string& request);

// Reply helpers: the parsed JSON of a reply body (null when it is not JSON).
json Body(const httplib::Result& r);

// The JSON bodies of the two metadata PUTs.
json ReserveBody(const std::string& name, const std::string& version, const std::string& branch,
                 const std::string& system);
json CommitBody(const std::string& id, const std::string& name, const std::string& version,
                const std::string& branch, const std::string& system, int64_t build_time = 0);

// Runs a whole push of `chunks` as the client does it: reserve, upload what is missing, store
// the index, commit. Returns the version identifier; test assertions fail on any error.
std::string Push(httplib::Client& c, const std::string& name, const std::string& version,
                 const std::string& branch, const std::string& system,
                 const std::vector<TestChunk>& chunks);

}  // namespace qel::server::testing
