// Hostile and careless clients against the server: each case is bounded in time and bytes, runs
// on loopback only, and ends with an ordinary request that must still be answered correctly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A raw connection to the server, for requests no well-behaved client sends.
class Raw {
 public:
  // A failed connect does not throw; it only leaves connected_ false, so callers that care must
  // ask connected().
  explicit Raw(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Both timeouts are 200 ms. The receive timeout lets ReadFor look at its deadline again, and
    // the send timeout makes Send give up once the server has stopped reading and the socket
    // buffers are full.
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }

  // Sends what the server takes of `data`; false once it stops taking it.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the whole test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // A timeout counts as a refusal too. Bytes of `data` taken before the failure are not
      // reported to the caller.
      if (n <= 0) {
        return false;
      }
      // send may take only part of the data, so the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the server closes the connection or `wait` has passed.
  std::string ReadFor(std::chrono::milliseconds wait) {
    auto end = Clock::now() + wait;
    std::string out;
    char buf[16384];
    while (Clock::now() < end) {
      // Each call blocks for at most about 200 ms, so the total wait can run past `end` by that
      // much.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close, and errors such as a reset also count as closed. A timeout or an
      // interrupted call only leads to another try. This is the one place that sets closed_, so
      // closed() tells nothing until ReadFor has run.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
        break;
      }
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      }
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// The number of replies (status lines) in what a connection received.
size_t Replies(const std::string& received) {
  size_t n = 0;
  for (size_t at = 0; (at = received.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
    // The text counts only at the very start, after a line break, or directly after the closing
    // brace of a JSON body, which has no newline of its own. The same words in the middle of other
    // text are not counted.
    n += at == 0 || received.compare(at - 2, 2, "\r\n") == 0 ||
         received.compare(at - 1, 1, "}") == 0;
  }
  return n;
}

// What a case gets to work with. The server is held by reference and must outlive this object; the
// loop at the end of the test builds both in that order.
struct World {
  TestServer& server;
  uint16_t port;
  std::string chunk_path;
  TestChunk chunk;
  std::string token;  // read and write; empty on a server without tokens
  // Returns a whole header line with its line break, or nothing, so it can be spliced between
  // other header lines without a check for a token.
  std::string Auth() const { return token.empty() ? "" : "Authorization: " + token + "\r\n"; }
};

// Sends `head` and then `filler` for as long as the server takes it (at most `cap` bytes);
// returns the bytes sent and what came back.
std::pair<uint64_t, std::string> Flood(uint16_t port, const std::string& head,
                                       const std::string& filler, uint64_t cap) {
  Raw raw(port);
  EXPECT_TRUE(raw.connected());
  uint64_t sent = 0;
  // Only a head or filler that was taken completely is counted, so `sent` can be short by part of
  // one piece. It measures what the local socket accepted, which includes bytes still in kernel
  // buffers.
  if (raw.Send(head)) {
    sent += head.size();
    // The cap is tested before each send, so the total can pass it by less than one filler.
    while (sent < cap && raw.Send(filler)) {
      sent += filler.size();
    }
  }
  // Reading also happens after a failed send, because the server may have replied before it
  // stopped taking data.
  return {sent, raw.ReadFor(3000ms)};
}

// Each table row runs against its own server, set up by the loop below. An ASSERT inside a row's
// lambda leaves only that lambda, so the checks after it in the loop still run.
TEST(AttackTest, TheServerHoldsAndAnswersTheNextClient) {
  struct Case {
    const char* name;
    bool tokens;
    // May be null; otherwise it adjusts the config before the server is started.
    std::function<void(ServerConfig&)> configure;
    std::function<void(World&)> attack;
  };
  const Case cases[] = {
      {"slow header senders on many connections", true, nullptr,
       [](World& w) {
         // Raw can be neither copied nor moved, so the vector holds pointers.
         std::vector<std::unique_ptr<Raw>> slow;
         for (int i = 0; i < 140; ++i) {
           slow.push_back(std::make_unique<Raw>(w.port));
           // No blank line follows, so the request head stays unfinished.
           ASSERT_TRUE(slow.back()->Send("GET /services HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
         }
         // While they trickle, others are served at once.
         for (int round = 0; round < 4; ++round) {
           // Four rounds with a 300 ms sleep take at least 1.2 s, longer than the one-second head
           // deadline, so a deadline that restarted with each new line would leave these
           // connections open. The result of Send is ignored because some may already be closed.
           for (auto& s : slow) {
             s->Send("X-Slow: 1\r\n");
           }
           auto start = Clock::now();
           auto r = w.server.Client(w.token)->Get(w.chunk_path);
           ASSERT_TRUE(r);
           EXPECT_EQ(r->status, 200);
           EXPECT_LT(Clock::now() - start, 500ms);
           std::this_thread::sleep_for(300ms);
         }
         // Past the head deadline (one second here) every one of them has been closed.
         for (auto& s : slow) {
           s->Send("X-Slow: 1\r\n");
           // Needed before closed() can be asked; it returns as soon as the close is seen.
           s->ReadFor(1500ms);
           EXPECT_TRUE(s->closed());
         }
       }},
      {"one endless header line", false, nullptr,
       [](World& w) {
         auto [sent, reply] = Flood(w.port, "GET /services HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ",
                                    std::string(65536, 'a'), uint64_t{400} << 20);
         // 400 MiB are on offer. The 64 MiB bound leaves ample room for socket buffers and still
         // shows that the server stopped reading.
         EXPECT_LT(sent, uint64_t{64} << 20) << "the server kept reading";
         // No reply is accepted as well, since closing with unread input can reset the connection
         // and lose a reply on its way.
         EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 4")) << reply.substr(0, 200);
       }},
      {"endless header fields", false, nullptr,
       [](World& w) {
         std::string fields;
         // Each line is 16 bytes, so one filler is 4096 * 16 = 65536 bytes of complete, short
         // fields. Here the sum of the fields grows, not the length of one line.
         for (int i = 0; i < 4096; ++i) {
           fields += "X-Field: value\r\n";
         }
         auto [sent, reply] = Flood(w.port, "GET /services HTTP/1.1\r\nHost: 127.0.0.1\r\n", fields,
                                    uint64_t{400} << 20);
         EXPECT_LT(sent, uint64_t{64} << 20) << "the server kept reading";
         EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 4")) << reply.substr(0, 200);
       }},
      {"header fields past the count limit", false, nullptr,
       [](World& w) {
         std::string request = "GET /services HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         // Together with Host this makes 151 fields, in a head that is small and properly ended,
         // so only their count can be the reason for the 431.
         for (int i = 0; i < 150; ++i) {
           request += fmt::format("X-F{}: v\r\n", i);
         }
         std::string reply = RawExchange(w.port, request + "\r\n");
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply;
         EXPECT_TRUE(reply.ends_with(R"({"code":431,"msg":"too many header fields","data":null})"))
             << reply;
       }},
      {"a thousand ranges", true, nullptr,
       [](World& w) {
         std::string ranges = "bytes=0-0";
         // The first range plus 999 more make 1000. They do not touch: 7-10, 14-17 and so on, up
         // to 6993-6996.
         for (int i = 1; i < 1000; ++i) {
           ranges += fmt::format(",{}-{}", i * 7, i * 7 + 3);
         }
         auto r = w.server.Client(w.token)->Get(w.chunk_path, {{"Range", ranges}});
         ASSERT_TRUE(r);
         // The Range header is expected to be ignored: the whole body with status 200, not a 206,
         // and the plain content type instead of a multipart one.
         EXPECT_EQ(r->status, 200);
         EXPECT_EQ(r->body, w.chunk.body);
         EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
       }},
      {"endless chunked body to a path without a handler", true, nullptr,
       [](World& w) {
         // One chunk in chunked coding: the size in hex (10000), the data, and a line break. No
         // chunk of size zero is ever sent, so the body has no end.
         std::string piece = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, 'z'));
         auto [sent, reply] = Flood(w.port,
                                    "PUT /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + w.Auth() +
                                        "Transfer-Encoding: chunked\r\n\r\n",
                                    piece, uint64_t{1000} << 20);
         EXPECT_LT(sent, uint64_t{64} << 20) << "the server kept reading";
         // Unlike the header floods, an empty reply is not accepted here: the 404 has to reach the
         // client.
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply.substr(0, 200);
       }},
      {"endless chunked body to an upload path", true, nullptr,
       [](World& w) {
         // The loop below limits a chunk body to 262144 bytes. Four of these pieces fill that
         // exactly, and the fifth goes over it.
         std::string piece = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, 'z'));
         auto [sent, reply] = Flood(w.port,
                                    "PUT " + w.chunk_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                        w.Auth() + "Transfer-Encoding: chunked\r\n\r\n",
                                    piece, uint64_t{1000} << 20);
         EXPECT_LT(sent, uint64_t{64} << 20) << "the server kept reading";
         EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 200);
       }},
      {"gzip body to a path without a handler", true, nullptr,
       [](World& w) {
         // The cap equals the declared Content-Length, so the client is ready to send the full
         // body.
         auto [sent, reply] =
             Flood(w.port,
                   "PUT /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + w.Auth() +
                       "Content-Encoding: gzip\r\nContent-Length: 13000000\r\n\r\n",
                   std::string(65536, '\x1f'), 13000000);
         // 415 and not 404: the encoding is refused even where no handler exists for the path.
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 415 ")) << reply.substr(0, 200);
         EXPECT_NE(reply.find("request bodies must not have a Content-Encoding"),
                   std::string::npos);
       }},
      {"gzip body to an upload path", true, nullptr,
       [](World& w) {
         // The path and the body are those of a chunk the server already holds, which leaves the
         // Content-Encoding header as the thing to refuse.
         auto r = w.server.Client(w.token)->Put(w.chunk_path, {{"Content-Encoding", "gzip"}},
                                                w.chunk.body, "application/octet-stream");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 415);
         EXPECT_EQ(Body(r)["msg"], "request bodies must not have a Content-Encoding");
       }},
      {"a body on GET followed by a pipelined request", true, nullptr,
       [](World& w) {
         // A complete request of its own, sent as the body of a GET. A server that ignored the
         // Content-Length of a GET would read it as the next request and answer it.
         std::string smuggled =
             "GET /meta/list_repos HTTP/1.1\r\nHost: 127.0.0.1\r\n" + w.Auth() + "\r\n";
         std::string next =
             "GET " + w.chunk_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + w.Auth() + "\r\n";
         Raw raw(w.port);
         ASSERT_TRUE(raw.Send(
             "GET " + w.chunk_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + w.Auth() +
             fmt::format("Content-Length: {}\r\n\r\n", smuggled.size()) + smuggled + next));
         std::string reply = raw.ReadFor(3000ms);
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
         EXPECT_NE(reply.find("a GET request must not carry a body"), std::string::npos) << reply;
         // One reply means that neither the request in the body nor the one after it was answered;
         // the connection must be closed instead of being read further.
         EXPECT_EQ(Replies(reply), 1u) << "the body was taken for a request: " << reply;
         EXPECT_TRUE(raw.closed());
       }},
      {"pipelined requests", true, nullptr,
       [](World& w) {
         Raw raw(w.port);
         std::string first = "GET /services HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         // Connection: close on the last request lets ReadFor return at the close instead of
         // waiting out its three seconds.
         std::string second = "GET " + w.chunk_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              w.Auth() + "Connection: close\r\n\r\n";
         ASSERT_TRUE(raw.Send(first + second));
         std::string reply = raw.ReadFor(3000ms);
         EXPECT_EQ(Replies(reply), 2u) << reply.substr(0, 400);
         size_t services = reply.find("\"meta_address\"");
         size_t chunk = reply.find(w.chunk.body);
         // Both must be found before the positions are compared: npos is the largest value, so a
         // missing chunk would otherwise pass as coming later.
         EXPECT_NE(services, std::string::npos);
         EXPECT_NE(chunk, std::string::npos);
         EXPECT_LT(services, chunk) << "replies out of order";
       }},
      {"cached replies to a token", true, nullptr,
       [](World& w) {
         auto r = w.server.Client(w.token)->Get(w.chunk_path);
         ASSERT_TRUE(r);
         // Vary keeps a shared cache from giving a reply made for one Authorization value to a
         // client with another. The refusal needs it as well, or a cached 401 could reach a client
         // with a good token.
         EXPECT_EQ(r->get_header_value("Vary"), "Authorization");
         auto refused = w.server.Client("wrong")->Get(w.chunk_path);
         ASSERT_TRUE(refused);
         EXPECT_EQ(refused->status, 401);
         EXPECT_EQ(refused->get_header_value("Vary"), "Authorization");
         auto open = w.server.Client()->Get("/services");
         ASSERT_TRUE(open);
         // This path answers the same with or without a token, so caches need not tell clients
         // apart.
         EXPECT_FALSE(open->has_header("Vary"));
       }},
      {"a foreign Host on a server without tokens", false,
       [](ServerConfig& c) { c.allowed_hosts = {"qel.internal"}; },
       [](World& w) {
         struct Host {
           std::string host;
           int status;
         };
         const Host hosts[] = {
             {"attacker.example", 403},
             {"attacker.example:" + std::to_string(w.port), 403},
             {"127.0.0.1.attacker.example", 403},
             {"localhost.attacker.example", 403},
             {"", 403},
             {"localhost", 200},
             {"LOCALHOST:" + std::to_string(w.port), 200},
             {"127.0.0.2:1", 200},
             {"[::1]:" + std::to_string(w.port), 200},
             {"qel.internal", 200},
             {"QEL.internal:8080", 200},
         };
         for (const Host& h : hosts) {
           SCOPED_TRACE(h.host);
           std::string reply =
               RawExchange(w.port, "PUT /meta/new_repo_version_id HTTP/1.1\r\nHost: " + h.host +
                                       "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
           // An accepted Host still ends in 400, because the body {} is not a usable request. That
           // tells it apart from the 403 of a refused Host.
           EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", h.status == 200 ? 400 : 403)))
               << reply;
         }
       }},
      {"a repository name of 5,000 characters", true, nullptr,
       [](World& w) {
         std::string name = "x.y." + std::string(5000, 'p');
         auto r = w.server.Client(w.token)->Put(
             "/meta/new_repo_version_id", ReserveBody(name, "1", "prod", "linux.amd64").dump(), "");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 400);
         // The message quotes only the first 80 characters of the name, the four of "x.y." and 76
         // more, so a huge name does not come back in full.
         EXPECT_EQ(Body(r)["msg"], "invalid repository name \"x.y." + std::string(76, 'p') +
                                       "...\": each part may be at most 64 characters long");
         auto chunk = w.server.Client(w.token)->Get("/chunk/" + name + "/0000/" +
                                                    std::string(64, '0') + ".cacnk");
         ASSERT_TRUE(chunk);
         // The same name in a chunk path is simply not found.
         EXPECT_EQ(chunk->status, 404);
       }},
      {"discovery without a token", true, nullptr,
       [](World& w) {
         auto r = w.server.Client()->Get("/services");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 200);
         EXPECT_EQ(Body(r)["data"]["chunk_address"], w.server.address());
         // Shows that tokens are in force on this server, so the open answer above is particular
         // to /services.
         EXPECT_EQ(w.server.Client()->Get("/meta/list_repos")->status, 401);
       }},
      {"connections past the limit", true, [](ServerConfig& c) { c.max_connections = 40; },
       [](World& w) {
         std::vector<std::unique_ptr<Raw>> held;
         for (int i = 0; i < 40; ++i) {
           held.push_back(std::make_unique<Raw>(w.port));
         }
         // Gives the server time to accept and count all 40 before the next one arrives.
         std::this_thread::sleep_for(100ms);
         auto start = Clock::now();
         Raw extra(w.port);
         // A complete, ordinary request, so the number of open connections is the only reason left
         // for getting no answer.
         extra.Send("GET /services HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         std::string reply = extra.ReadFor(2000ms);
         EXPECT_TRUE(extra.closed()) << reply;
         EXPECT_TRUE(reply.empty()) << reply;
         EXPECT_LT(Clock::now() - start, 1000ms) << "refused at once";
         // The server counts a connection as closed once it has seen it close.
         held.clear();
         // Without this wait the request that follows each case could itself be refused as one
         // connection too many.
         std::this_thread::sleep_for(300ms);
       }},
      {"an upload refused from its head, its whole body sent", true, nullptr,
       [](World& w) {
         // A proxy in front sends the body it buffered whether or not a reply came: closing under
         // it resets the connection, and the proxy answers 502 instead of the refusal.
         Raw raw(w.port);
         // 921600 bytes, well over the limit of 262144. Send succeeds only if the server goes on
         // taking the body after it has decided to refuse.
         const size_t size = 900 << 10;
         EXPECT_TRUE(raw.Send("PUT " + w.chunk_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              w.Auth() + fmt::format("Content-Length: {}\r\n\r\n", size) +
                              std::string(size, 'x')))
             << "the connection was closed under the body";
         std::string reply = raw.ReadFor(3000ms);
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
         EXPECT_NE(reply.find("request body is larger than 262144 bytes"), std::string::npos)
             << reply;
       }},
      {"a body that stops halfway", true, nullptr,
       [](World& w) {
         Raw raw(w.port);
         // Ten of the 1000 announced bytes are sent, and then nothing more.
         ASSERT_TRUE(raw.Send("PUT " + w.chunk_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              w.Auth() + "Content-Length: 1000\r\n\r\n" + std::string(10, 'x')));
         auto start = Clock::now();
         // The wait is longer than the bound checked below, so a late close shows up as too slow
         // and not as missing.
         raw.ReadFor(6000ms);
         EXPECT_TRUE(raw.closed());
         EXPECT_LT(Clock::now() - start, 4000ms) << "the body deadline is two seconds here";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so the directory is removed only after the server has been
    // destroyed.
    qel::testing::TempDir dir;
    ServerConfig config;
    // Short deadlines keep the slow cases quick. The cases rely on these numbers: their waits and
    // the 262144 in an expected message follow from them.
    config.header_timeout_seconds = 1;
    config.body_timeout_seconds = 2;
    config.limits.chunk_body_bytes = 256 << 10;
    if (c.tokens) {
      config.tokens = {{"attack-secret", true, true}};
    }
    // Runs last, so a case can override the settings above, and before the server is built from
    // them.
    if (c.configure) {
      c.configure(config);
    }
    TestServer server(dir.path(), config);
    std::string token = c.tokens ? "attack-secret" : "";
    TestChunk chunk = MakeChunk(PlainBytes(7, 200000));
    // Stored before the case runs, so that the final request has a known chunk to fetch.
    Push(*server.Client(token), "x.y.z", "1", "prod", "linux.amd64", {chunk});
    World w{server, server.port(), ChunkPath("x.y.z", chunk), chunk, token};
    auto start = Clock::now();
    c.attack(w);
    EXPECT_LT(Clock::now() - start, 15s);

    // Uses a new client, so the answer does not depend on a connection the case has used.
    auto after = server.Client(token)->Get(w.chunk_path);
    // This ASSERT is in the test body itself: if no answer comes, the remaining cases are not run.
    ASSERT_TRUE(after) << "no answer after the attack";
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, chunk.body);
  }
}

}  // namespace
}  // namespace qel::server::testing
