// push and clone through nginx as a caching reverse proxy in front of the index and chunk
// services, as a site would deploy it: the discovery announces nginx for those two services.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
// One line of nginx's access log in the format below.
struct ProxyLine {
  std::string method;
  std::string uri;
  int status = 0;
  std::string cache;     // $upstream_cache_status: HIT, MISS, BYPASS, ... or "-"
  std::string encoding;  // the request's Transfer-Encoding, or "-"
};

std::vector<ProxyLine> ParseProxyLog(const std::string& text) {
  std::vector<ProxyLine> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ProxyLine l;
    if (fields >> l.method >> l.uri >> l.status >> l.cache >> l.encoding) {
      out.push_back(l);
    }
  }
  return out;
}

void Substitute(std::string& text, const std::string& placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// nginx in the foreground with its own prefix directory, proxying to `upstream_port`.
class Nginx {
 public:
  Nginx(const std::string& prefix, uint16_t port, uint16_t upstream_port) : port_(port) {
    fs::create_directories(prefix + "/cache");
    std::string conf = R"(worker_processes 1;
error_log stderr notice;
pid @PREFIX@/nginx.pid;
events { worker_connections 256; }
http {
  client_body_temp_path @PREFIX@/body;
  proxy_temp_path @PREFIX@/proxy;
  fastcgi_temp_path @PREFIX@/fastcgi;
  uwsgi_temp_path @PREFIX@/uwsgi;
  scgi_temp_path @PREFIX@/scgi;
  log_format qel '$request_method $uri $status $upstream_cache_status $http_transfer_encoding';
  access_log /dev/stdout qel;
  proxy_cache_path @PREFIX@/cache levels=1:2 keys_zone=qel:8m max_size=1g inactive=1h
                   use_temp_path=off;
  server {
    listen 127.0.0.1:@PORT@;
    client_max_body_size 0;
    location / {
      proxy_pass http://127.0.0.1:@UPSTREAM@;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering off;
      proxy_cache qel;
    }
  }
}
)";
    Substitute(conf, "@PREFIX@", prefix);
    Substitute(conf, "@PORT@", std::to_string(port));
    Substitute(conf, "@UPSTREAM@", std::to_string(upstream_port));
    process_ = StartNginx(prefix, conf, started_);
  }
  ~Nginx() {
    process_->Signal(SIGTERM);
    process_->Wait();
  }

  bool started() const { return started_; }
  std::string ErrText() const { return process_->err().Text(); }

  // Returns once every request answered before the call is in the access log. nginx logs a
  // request as it finishes sending the response, on its single worker, so a marker request sent
  // now is logged after all of them.
  void Sync() {
    const std::string marker = "/e2e-proxy-sync/" + std::to_string(++syncs_);
    httplib::Client client("127.0.0.1", port_);
    EXPECT_TRUE(client.Get(marker));
    process_->out().WaitUntil([&](std::string_view t) { return t.find(marker) != t.npos; });
  }
  // The access log, marker requests left out.
  std::vector<ProxyLine> Lines() const {
    std::vector<ProxyLine> out;
    for (ProxyLine& l : ParseProxyLog(process_->out().Text())) {
      if (!l.uri.starts_with("/e2e-proxy-sync/")) {
        out.push_back(std::move(l));
      }
    }
    return out;
  }

 private:
  uint16_t port_;
  int syncs_ = 0;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

size_t CountProxy(const std::vector<ProxyLine>& lines, size_t from, const std::string& method,
                  const std::string& prefix, const std::string& cache = "") {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) {
    const ProxyLine& l = lines[i];
    n += l.method == method && l.uri.starts_with(prefix) && (cache.empty() || l.cache == cache);
  }
  return n;
}

TEST_F(TransferTest, PushAndCloneWorkThroughACachingNginx) {
  if (::access(kNginx, X_OK) != 0) {
    GTEST_SKIP() << kNginx << " is not installed (Debian package nginx-light)";
  }
  // nginx cannot report a port it picked, so the port is chosen first and announced by the
  // server's discovery for the index and chunk services.
  const uint16_t proxy_port = FreePort();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
  RestartServer("services:\n  index_address: " + proxy + "\n  chunk_address: " + proxy + "\n");
  Nginx nginx(Path("nginx"), proxy_port, server_->port());
  ASSERT_TRUE(nginx.started()) << nginx.ErrText();

  MakeSampleTree(Path("work/src"));
  WriteRandomFile(Path("work/src/random.bin"), 3 << 20, 7);
  Push("src", "0.0.1");
  nginx.Sync();
  server_->Sync();
  const std::vector<ProxyLine> pushed = nginx.Lines();
  const std::vector<AccessLine> upstream_pushed = server_->AccessLog();
  // The push went through nginx: every chunk upload and the streamed index upload.
  EXPECT_EQ(CountProxy(pushed, 0, "PUT", "/index/"), 1u);
  for (const ProxyLine& l : pushed) {
    if (l.method == "PUT" && l.uri.starts_with("/index/")) {
      EXPECT_EQ(l.status, 200);
      EXPECT_EQ(l.encoding, "chunked");
    }
  }
  EXPECT_GT(CountProxy(pushed, 0, "PUT", "/chunk/"), 1u);
  EXPECT_EQ(CountProxy(pushed, 0, "PUT", "/chunk/"), Count(upstream_pushed, "PUT", "/chunk/"));
  EXPECT_EQ(Count(upstream_pushed, "PUT", "/index/"), 1u);

  // Two clones of the same version; the second is served from nginx's cache: every request
  // of it is a HIT, which nginx answers without asking the server.
  ASSERT_EQ(Qel({"clone", "x.y.z", "-d", "first"}).status, 0);
  nginx.Sync();
  const size_t first_done = nginx.Lines().size();
  EXPECT_GT(CountProxy(nginx.Lines(), 0, "GET", "/chunk/", "MISS"), 1u);

  Outcome second = Qel({"clone", "x.y.z", "-d", "second"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, "x.y.z:0.0.1@prod\n");
  EXPECT_EQ(DescribeTree(Path("work/first")), DescribeTree(Path("work/src")));
  EXPECT_EQ(DescribeTree(Path("work/second")), DescribeTree(Path("work/src")));
  nginx.Sync();
  const std::vector<ProxyLine> lines = nginx.Lines();
  ASSERT_GT(lines.size(), first_done);
  EXPECT_EQ(CountProxy(lines, first_done, "GET", "/index/", "HIT"), 1u);
  EXPECT_GT(CountProxy(lines, first_done, "GET", "/chunk/", "HIT"), 1u);
  for (size_t i = first_done; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].uri);
    EXPECT_EQ(lines[i].method, "GET");
    EXPECT_EQ(lines[i].status, 200);
    EXPECT_EQ(lines[i].cache, "HIT");
  }
}

}  // namespace
}  // namespace qel::e2e
