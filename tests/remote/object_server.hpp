#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qel::testing {

// An HTTP object service on 127.0.0.1 (port chosen by the system) for tests and benchmarks:
// GET, HEAD and PUT of objects named by their path, kept in memory or, with a directory, as files
// there. Records every request and every connection accepted, and answers chosen requests with
// injected statuses. Started by the constructor, stopped by the destructor. Thread-safe.
class ObjectServer {
 public:
  // What the server saw of one request.
  struct Seen {
    std::string method;
    std::string path;
    std::optional<std::string> authorization;  // the Authorization header, when sent
    std::optional<std::string> expect;         // the Expect header, when sent
    std::optional<std::string> content_length;
    std::optional<std::string> transfer_encoding;
    size_t body_size = 0;
  };

  // `dir` empty: objects in memory; otherwise files below dir (which must exist).
  explicit ObjectServer(std::string dir = "");
  ~ObjectServer();
  ObjectServer(const ObjectServer&) = delete;
  ObjectServer& operator=(const ObjectServer&) = delete;

  // "http://127.0.0.1:<port>" without a trailing "/".
  std::string URL() const;

  // Objects by path (e.g. "/chunk/abcd/....cacnk").
  void PutObject(const std::string& path, std::string body);
  std::optional<std::string> GetObject(const std::string& path) const;
  size_t ObjectCount() const;

  // The next `count` requests with `method` ("" matches any) are answered with status and body
  // instead of being served. Injections are used in the order they were added.
  void FailNext(const std::string& method, int status, std::string body = "", int count = 1);
  // A PUT that stores its object answers with this status and body (default 200, empty).
  void SetPutReply(int status, std::string body);

  std::vector<Seen> Requests() const;
  // Requests seen with `method`.
  size_t Count(const std::string& method) const;
  // Distinct connections that carried at least one request.
  size_t Connections() const;

 private:
  struct Fault {
    std::string method;
    int status;
    std::string body;
    int left;
  };
  std::string FilePath(const std::string& path) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string dir_;

  // Guards everything below.
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::vector<Fault> faults_;
  int put_status_ = 200;
  std::string put_body_;
  std::vector<Seen> seen_;
  std::set<std::pair<std::string, int>> connections_;
};

}  // namespace qel::testing
