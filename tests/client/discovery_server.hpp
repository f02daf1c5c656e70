#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.hpp"

#include "qel/log/logger.hpp"

namespace qel::testing {

// Runs `fn` with verbose logging on and returns what it printed.
template <class Fn>
inline std::string CaptureVerbose(Fn&& fn) {
  log::SetupLogger(true, false);
  ::testing::internal::CaptureStdout();
  fn();
  std::string out = ::testing::internal::GetCapturedStdout();
  log::SetupLogger(false, false);
  return out;
}

// A discovery endpoint under any path prefix: GET <prefix>/services answers with the addresses
// below and records the Authorization header it got.
class DiscoveryServer {
 public:
  DiscoveryServer() {
    fake_.server().Get(
        R"((.*)/services)", [this](const httplib::Request& req, httplib::Response& res) {
          std::scoped_lock lock(mu_);
          paths_.push_back(req.path);
          auto it = req.headers.find("Authorization");
          auth_ = it == req.headers.end() ? std::nullopt : std::optional<std::string>(it->second);
          res.status = status_;
          res.set_content(reply_, "application/json");
        });
    fake_.Start();
  }
  std::string url() const { return fake_.url(); }
  void SetReply(int status, std::string reply) {
    std::scoped_lock lock(mu_);
    status_ = status;
    reply_ = std::move(reply);
  }
  std::vector<std::string> paths() {
    std::scoped_lock lock(mu_);
    return paths_;
  }
  std::optional<std::string> auth() {
    std::scoped_lock lock(mu_);
    return auth_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string reply_ = R"({"code":0,"msg":"ok","data":{"meta_address":"http://m",)"
                       R"("index_address":"http://i","chunk_address":"http://c"}})";
  std::vector<std::string> paths_;
  std::optional<std::string> auth_;
  FakeServer fake_;
};

}  // namespace qel::testing
