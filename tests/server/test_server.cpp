/*
 * Runs the real server inside the test process and gives tests what they need to talk to it. The
 * server listens on a loopback port and serves from a background thread; its access-log callback
 * and the test thread share one mutex-guarded vector. The builders turn plain bytes into a chunk,
 * its URL path and an index, and Push sends these over HTTP in the order reserve, chunks, index,
 * commit. RawExchange and DamageInPack work beneath the HTTP client, on the socket and on the pack
 * file.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "server/object_store.hpp"

#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/index.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {

TestServer::TestServer(std::filesystem::path data_dir, ServerConfig config) {
  ServerOptions options;
  options.listen = ListenAddress{"127.0.0.1", 0};
  options.data_dir = std::move(data_dir);
  options.config = std::move(config);
  // The server calls this while a test may be in LogLines, hence the lock. `line` is only a view,
  // so emplace_back builds a string that log_ owns.
  options.access_log = [this](std::string_view line) {
    std::scoped_lock lock(log_mu_);
    log_.emplace_back(line);
  };
  auto server = Server::Open(std::move(options));
  if (!server) {
    ADD_FAILURE() << server.error().message();
    // A constructor has no result to return the error in, and going on would leave server_ null
    // for port() and the other accessors to dereference.
    std::abort();
  }
  server_ = std::move(*server);
  thread_ = std::thread([this] {
    auto served = server_->Serve();
    EXPECT_TRUE(served.has_value()) << served.error().message();
  });
}

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
  server_->Stop();
  // A test may call Stop itself and the destructor calls it again; the second time the thread is
  // already joined and join() would throw. Without any join, destroying a joinable std::thread
  // would end the process.
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::unique_ptr<httplib::Client> TestServer::Client(const std::string& token) const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
  if (!token.empty()) {
    c->set_default_headers({{"Authorization", token}});
  }
  c->set_read_timeout(30, 0);
  // Small requests go out at once instead of waiting for earlier data to be acknowledged.
  c->set_tcp_nodelay(true);
  return c;
}

size_t TestServer::StoredObjects(const std::string& prefix) const {
  size_t n = 0;
  // List calls back for each object under the prefix; the empty Result<void> means success, so the
  // listing goes on and n ends as the count.
  auto listed = server_->objects().List(prefix, [&](std::string_view, uint64_t) -> Result<void> {
    ++n;
    return {};
  });
  EXPECT_TRUE(listed.has_value()) << listed.error().message();
  return n;
}

std::vector<std::string> TestServer::LogLines() const {
  std::scoped_lock lock(log_mu_);
  return log_;
}

TestChunk MakeChunk(const std::string& plain) {
  ByteSpan bytes(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  auto compressed = castore::Compress(bytes);
  EXPECT_TRUE(compressed.has_value());
  TestChunk c;
  c.plain = plain;
  // The identity is the digest of the plain bytes, not of the compressed body that is uploaded.
  c.hex = castore::Digest.Sum(bytes).String();
  c.body.assign(reinterpret_cast<const char*>(compressed->data()), compressed->size());
  return c;
}

std::string PlainBytes(uint64_t seed, size_t size) {
  // Words from a small vocabulary chosen by a linear congruential generator: different seeds
  // give different bytes that still compress.
  static const char* const kWords[] = {"alpha ",   "beta ", "gamma ", "delta ",
                                       "epsilon ", "zeta ", "eta ",   "theta "};
  std::string out = "seed " + std::to_string(seed) + " ";
  uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  while (out.size() < size) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits pick the word because the low bits of such a generator repeat quickly: modulo
    // 2^64 the lowest three have a period of at most 8.
    out += kWords[(x >> 33) % 8];
  }
  // Cuts what the last word added beyond `size`. A size shorter than the seed prefix cuts that
  // too: size 3 gives "see" for any seed.
  out.resize(size);
  return out;
}

std::string ChunkPath(const std::string& repo, const TestChunk& c) {
  // The directory is the first four hex digits, so a chunk abcd12... of repo r is at
  // /chunk/r/abcd/abcd12....cacnk.
  return "/chunk/" + repo + "/" + c.hex.substr(0, 4) + "/" + c.hex + ".cacnk";
}

std::string MakeIndex(const std::vector<TestChunk>& chunks) {
  castore::Index index;
  index.Index.FeatureFlags = castore::TarFeatureFlags;
  index.Index.ChunkSizeMin = 16384;
  index.Index.ChunkSizeAvg = 65536;
  index.Index.ChunkSizeMax = 262144;
  uint64_t start = 0;
  for (const auto& c : chunks) {
    castore::IndexChunk ic;
    // Computed from `plain` again, so a test that alters a chunk's hex or body still gets an index
    // naming the true digest.
    ic.ID = castore::Digest.Sum(
        ByteSpan(reinterpret_cast<const uint8_t*>(c.plain.data()), c.plain.size()));
    // Start is the sum of the plain sizes before this chunk: sizes 100 and 50 give starts 0 and
    // 100.
    ic.Start = start;
    ic.Size = c.plain.size();
    start += ic.Size;
    index.Chunks.push_back(ic);
  }
  VectorSink sink;
  EXPECT_TRUE(index.WriteTo(sink).has_value());
  return std::string(sink.bytes().begin(), sink.bytes().end());
}

std::string RawExchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The server may answer and close before it has read everything; what it sent still counts.
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would kill the whole test program.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed its side, a negative value an error; either way the bytes
    // received so far are returned.
    if (n <= 0) {
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

json Body(const httplib::Result& r) {
  if (!r) {
    return nullptr;
  }
  // With exceptions off, invalid text yields a discarded value, which becomes null below, the same
  // result as for a request that got no reply.
  json j = json::parse(r->body, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

json ReserveBody(const std::string& name, const std::string& version, const std::string& branch,
                 const std::string& system) {
  return json{{"name", name}, {"version", version}, {"branch", branch}, {"system", system}};
}

json CommitBody(const std::string& id, const std::string& name, const std::string& version,
                const std::string& branch, const std::string& system, int64_t build_time) {
  return json{{"id", id},
              {"name", name},
              {"version", version},
              {"branch", branch},
              {"system", system},
              {"build_time", build_time},
              {"git_hash", "(unknown)"},
              {"description", "(none)"}};
}

std::string Push(httplib::Client& c, const std::string& name, const std::string& version,
                 const std::string& branch, const std::string& system,
                 const std::vector<TestChunk>& chunks) {
  auto reserved =
      c.Put("/meta/new_repo_version_id", ReserveBody(name, version, branch, system).dump(), "");
  EXPECT_TRUE(reserved && reserved->status == 200) << (reserved ? reserved->body : "no reply");
  std::string id = Body(reserved)["data"].value("id", "");
  for (const auto& chunk : chunks) {
    std::string path = ChunkPath(name, chunk);
    auto head = c.Head(path);
    EXPECT_TRUE(head);
    // Only a 404 leads to an upload, so a chunk the server already has is not sent again.
    if (head && head->status == 404) {
      auto put = c.Put(path, chunk.body, "application/octet-stream");
      EXPECT_TRUE(put && put->status == 200) << (put ? put->body : "no reply");
    }
  }
  auto index = c.Put("/index/" + id, MakeIndex(chunks), "application/octet-stream");
  EXPECT_TRUE(index && index->status == 200) << (index ? index->body : "no reply");
  auto commit =
      c.Put("/meta/commit_repo_version", CommitBody(id, name, version, branch, system).dump(), "");
  EXPECT_TRUE(commit && commit->status == 200) << (commit ? commit->body : "no reply");
  return id;
}

void DamageInPack(const std::filesystem::path& data, const std::string& bytes) {
  const std::filesystem::path pack = data / "objects" / "packs" / "00000001.pack";
  std::string contents = qel::testing::ReadFile(pack);
  size_t at = contents.find(bytes);
  ASSERT_NE(at, std::string::npos) << "the bytes are not in " << pack;
  // If 10 bytes are found at offset 100, the byte at 105 is changed. XOR with 0x20 flips one bit,
  // so the value surely differs and a second call on the same place would restore it.
  const size_t middle = at + bytes.size() / 2;
  std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(middle));
  f.put(static_cast<char>(contents[middle] ^ 0x20));
  ASSERT_TRUE(f.good());
}

}  // namespace qel::server::testing
