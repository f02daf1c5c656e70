#include "object_server.hpp"

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qel/castore/remote/chunkstorage.hpp"

namespace qel::testing {

namespace {

std::optional<std::string> Header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) {
    return std::nullopt;
  }
  return req.get_header_value(name);
}

}  // namespace

ObjectServer::ObjectServer(std::string dir)
    : server_(std::make_unique<httplib::Server>()), dir_(std::move(dir)) {
  // Enough threads that every client connection of a test or benchmark is served at once: a
  // kept-alive connection occupies one thread of the pool, and a push with ten workers keeps a
  // connection for each upload in flight and one for its next probe.
  server_->new_task_queue = [] {
    return new httplib::ThreadPool(10 * (castore::kUploadsInFlight + 1) + 16);
  };
  server_->set_keep_alive_max_count(1'000'000);
  server_->set_keep_alive_timeout(30);
  // A response goes out as headers, then body: without this, Nagle's algorithm holds the body
  // until the client's delayed acknowledgement of the headers, some 40 ms per response.
  server_->set_tcp_nodelay(true);

  // Runs first in every handler, once the request body has been read (a fault must still
  // consume the body, or the connection could not carry the next request). Returns true when an
  // injected fault answered the request.
  auto intercept = [this](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mu_);
    connections_.emplace(req.remote_addr, req.remote_port);
    Seen s;
    s.method = req.method;
    s.path = req.path;
    s.authorization = Header(req, "Authorization");
    s.expect = Header(req, "Expect");
    s.content_length = Header(req, "Content-Length");
    s.transfer_encoding = Header(req, "Transfer-Encoding");
    s.body_size = req.body.size();
    seen_.push_back(std::move(s));
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->method.empty() || it->method == req.method) {
        res.status = it->status;
        if (!it->body.empty()) {
          res.set_content(it->body, "text/plain");
        }
        if (--it->left == 0) {
          faults_.erase(it);
        }
        return true;
      }
    }
    return false;
  };

  server_->Get(R"(/.*)", [this, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) {
      return;
    }
    auto body = GetObject(req.path);
    if (!body) {
      res.status = 404;
      return;
    }
    res.status = 200;
    if (req.method != "HEAD") {
      res.set_content(std::move(*body), "application/octet-stream");
    }
  });
  server_->Put(R"(/.*)", [this, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) {
      return;
    }
    int status;
    std::string reply;
    {
      std::scoped_lock lock(mu_);
      status = put_status_;
      reply = put_body_;
    }
    if (status == 200) {
      PutObject(req.path, req.body);
    }
    res.status = status;
    if (!reply.empty()) {
      res.set_content(reply, "text/plain");
    }
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("object server: cannot bind to 127.0.0.1");
  }
  // The socket already listens: clients may connect before the accept loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ObjectServer::~ObjectServer() {
  // stop() only takes effect once the accept loop runs; it starts right away.
  while (!server_->is_running()) {
    std::this_thread::yield();
  }
  server_->stop();
  thread_.join();
}

std::string ObjectServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ObjectServer::FilePath(const std::string& path) const {
  std::string name = path;
  for (char& c : name) {
    if (c == '/') {
      c = '_';
    }
  }
  return dir_ + "/" + name;
}

void ObjectServer::PutObject(const std::string& path, std::string body) {
  if (!dir_.empty()) {
    std::string file = FilePath(path);
    std::ofstream out(file + ".tmp", std::ios::binary);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    std::filesystem::rename(file + ".tmp", file);
    std::scoped_lock lock(mu_);
    objects_[path];  // remembered by name only
    return;
  }
  std::scoped_lock lock(mu_);
  objects_[path] = std::move(body);
}

std::optional<std::string> ObjectServer::GetObject(const std::string& path) const {
  {
    std::scoped_lock lock(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) {
      return std::nullopt;
    }
    if (dir_.empty()) {
      return it->second;
    }
  }
  std::ifstream in(FilePath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t ObjectServer::ObjectCount() const {
  std::scoped_lock lock(mu_);
  return objects_.size();
}

void ObjectServer::FailNext(const std::string& method, int status, std::string body, int count) {
  std::scoped_lock lock(mu_);
  faults_.push_back(Fault{method, status, std::move(body), count});
}

void ObjectServer::SetPutReply(int status, std::string body) {
  std::scoped_lock lock(mu_);
  put_status_ = status;
  put_body_ = std::move(body);
}

std::vector<ObjectServer::Seen> ObjectServer::Requests() const {
  std::scoped_lock lock(mu_);
  return seen_;
}

size_t ObjectServer::Count(const std::string& method) const {
  std::scoped_lock lock(mu_);
  size_t n = 0;
  for (const auto& s : seen_) {
    n += s.method == method ? 1 : 0;
  }
  return n;
}

size_t ObjectServer::Connections() const {
  std::scoped_lock lock(mu_);
  return connections_.size();
}

}  // namespace qel::testing
