// The index and chunk services, through HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_server.hpp"

#include "qel/castore/chunk/compress.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

// Exercises the chunk and index endpoints of a running TestServer through real HTTP requests,
// checking status codes, headers, error messages and the number of objects left in the store. The
// fixture reserves version 1 of x.y.z first, because a chunk upload needs a known repository and
// an index upload needs a reserved identifier. Chunks are addressed by repository and content
// hash, and an index by its version identifier, replaceable until the version is committed. Later
// tests damage stored copies on disk, upload in parallel, and restart a server on an existing
// directory.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Limits low enough for small bodies to exceed them. The expected messages quote the resulting
// numbers (65536, 131072 and 264), so a change here must be made there too.
ServerConfig SmallLimits() {
  ServerConfig config;
  config.limits.chunk_body_bytes = 64 * 1024;
  config.limits.chunk_plain_bytes = 128 * 1024;
  // An index takes 104 fixed bytes plus 40 for each chunk, so 104 + 160 = 264 bytes leaves room
  // for exactly four chunks; a fifth makes it 304.
  config.limits.index_body_bytes = 104 + 40 * 4;
  return config;
}

// Starts a server on an empty directory below the temporary one and reserves x.y.z:1@prod on
// linux.amd64, which is left uncommitted. Tests that need a frozen index commit it themselves with
// id_.
class ObjectApiTest : public qel::testing::TempDirTest {
 protected:
  ObjectApiTest() : server_(dir_.path() / "data", SmallLimits()), client_(server_.Client()) {
    auto r = client_->Put("/meta/new_repo_version_id",
                          ReserveBody("x.y.z", "1", "prod", "linux.amd64").dump(), "");
    id_ = Body(r)["data"].value("id", "");
  }

  // The Content-Length of the reply to HEAD `path`.
  std::string LengthOnHead(const std::string& path) {
    // A failed request gives "no reply", which can't equal a length, so the comparison in the test
    // fails with a readable value instead of dereferencing an empty result.
    auto head = client_->Head(path);
    return head ? head->get_header_value("Content-Length") : "no reply";
  }

  // The order of these members matters: client_ is made from server_, so the server must be
  // constructed first, and it is destroyed after the client.
  TestServer server_;
  std::unique_ptr<httplib::Client> client_;
  std::string id_;
  // Different seeds give two chunks with different hashes, so the body of one can be sent under
  // the name of the other. Both fit within the small limits.
  const TestChunk chunk_ = MakeChunk(PlainBytes(7, 20000));
  const TestChunk other_ = MakeChunk(PlainBytes(8, 20000));
};

// Follows one chunk from absent, through upload, to cached reads and a repeated upload.
TEST_F(ObjectApiTest, ChunkRoundTripsWithCachingHeaders) {
  const std::string path = ChunkPath("x.y.z", chunk_);
  auto head = client_->Head(path);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(client_->Get(path)->status, 404);

  auto put = client_->Put(path, chunk_.body, "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(put->body, R"({"code":0,"msg":"ok","data":null})");
  EXPECT_EQ(put->get_header_value("Content-Type"), "application/json");

  head = client_->Head(path);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto get = client_->Get(path);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->get_header_value("Content-Length"), std::to_string(chunk_.body.size()));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, chunk_.body);
  EXPECT_EQ(get->get_header_value("Cache-Control"), kImmutable);
  // The tag is the chunk's own hash in quotes. The name fixes the content, which is why the reply
  // may be cached as immutable.
  EXPECT_EQ(get->get_header_value("ETag"), "\"" + chunk_.hex + "\"");

  // Sending the tag back must yield 304 with no body, so a client that holds the chunk doesn't
  // download it again.
  auto cached = client_->Get(path, {{"If-None-Match", "\"" + chunk_.hex + "\""}});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);
  EXPECT_TRUE(cached->body.empty());

  // A second upload of a present chunk succeeds, with the same reply, and leaves one object.
  auto again = client_->Put(path, chunk_.body, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, put->body);
  EXPECT_EQ(server_.StoredObjects("chunks/"), 1u);
  // Chunks belong to one repository.
  EXPECT_EQ(client_->Get(ChunkPath("x.y.w", chunk_))->status, 404);
}

TEST_F(ObjectApiTest, ChunkUploadsThatDoNotMatchTheirNameAreRefused) {
  std::string dir = chunk_.hex.substr(0, 4);
  // Picks a directory that is sure to differ from the right one, even if the hash itself begins
  // with 0000.
  std::string wrong_dir = dir == "0000" ? "1111" : "0000";
  // A megabyte of zeros compresses to far less than the 65536 bytes allowed for a body, so the
  // upload passes that limit and is stopped by the one on decompressed size, 131072 bytes.
  auto bomb = castore::Compress(std::vector<uint8_t>(1 << 20, 0));
  ASSERT_TRUE(bomb.has_value());
  std::string bomb_body(reinterpret_cast<const char*>(bomb->data()), bomb->size());
  std::string zero_hex(64, '0');

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string msg;
  };
  // Each case breaks one rule and leaves the others intact where it can, so that the message shows
  // which check refused it. The last body is 65537 bytes, one over the limit, and is refused for
  // its size although it isn't Zstandard either.
  const Case cases[] = {
      {"body of another chunk", ChunkPath("x.y.z", chunk_), other_.body, 400,
       "chunk id " + chunk_.hex + " does not match its hash " + other_.hex},
      {"body is not Zstandard", ChunkPath("x.y.z", chunk_), chunk_.plain, 400,
       "chunk body does not decode: zstd: Unknown frame descriptor"},
      {"empty body", ChunkPath("x.y.z", chunk_), "", 400,
       "chunk body does not decode: zstd: no frame in data"},
      {"decompression bomb", "/chunk/x.y.z/0000/" + zero_hex + ".cacnk", bomb_body, 400,
       "chunk body does not decode: decompressed data exceeds the limit of 131072 bytes"},
      {"directory does not match the name",
       "/chunk/x.y.z/" + wrong_dir + "/" + chunk_.hex + ".cacnk", chunk_.body, 400,
       "chunk " + chunk_.hex + " belongs in directory " + dir + ", not " + wrong_dir},
      {"upper-case name", "/chunk/x.y.z/" + dir + "/" + chunk_.hex.substr(0, 60) + "ABCD.cacnk",
       chunk_.body, 400,
       "chunk path must be <domain>.<biz>.<project>/<first 4 digits>/<64 lower-case hex "
       "digits>.cacnk"},
      {"no suffix", "/chunk/x.y.z/" + dir + "/" + chunk_.hex, chunk_.body, 400,
       "chunk path must be <domain>.<biz>.<project>/<first 4 digits>/<64 lower-case hex "
       "digits>.cacnk"},
      {"invalid repository", "/chunk/x..z/" + dir + "/" + chunk_.hex + ".cacnk", chunk_.body, 400,
       "invalid repository name \"x..z\", expected <domain>.<biz>.<project> made of letters, "
       "digits, \"-\" and \"_\""},
      {"unknown repository", ChunkPath("q.q.q", chunk_), chunk_.body, 404,
       "repository q.q.q not found; reserve a version before uploading chunks"},
      {"body over the limit", ChunkPath("x.y.z", chunk_), std::string(64 * 1024 + 1, 'x'), 413,
       "request body is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case keeps the state in which a refusal leaves its connection from
    // affecting the next one.
    auto r = server_.Client()->Put(c.path, c.body, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(Body(r)["msg"], c.msg);
  }
  // Several cases aimed at this path, so it must still be absent; the count below also covers the
  // other names and repositories.
  EXPECT_EQ(client_->Head(ChunkPath("x.y.z", chunk_))->status, 404);
  EXPECT_EQ(server_.StoredObjects("chunks/"), 0u) << "a refused chunk was stored";
}

TEST_F(ObjectApiTest, ReadsOutsideTheDocumentedShapesFindNothing) {
  // With a chunk really stored, the 404 replies below can't be explained by an empty store.
  ASSERT_EQ(client_->Put(ChunkPath("x.y.z", chunk_), chunk_.body, "")->status, 200);
  const char* paths[] = {
      "/chunk/x.y.z/../../meta.db",
      "/chunk/x.y.z/..%2F..%2Fmeta.db",
      "/index/..%2Fmeta.db",
      "/index/../meta.db",
      "/chunk/x.y.z",
      "/chunk/x.y.z/",
      "/index/",
      "/index/ABCDEF0123456789ABCDEF0123456789",
      "/tmp/",
      "/meta.db",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  std::string chunk_path = ChunkPath("x.y.z", chunk_);
  // Near misses of the stored chunk's path: an extra segment, an extra character, a "." segment,
  // and the four-digit directory left out. substr(7) drops the leading "/chunk/".
  for (std::string path : {chunk_path + "/x", chunk_path + "x", "/chunk/./" + chunk_path.substr(7),
                           "/chunk/x.y.z/" + chunk_.hex + ".cacnk"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client_->Get(path)->status, 404);
  }
}

TEST_F(ObjectApiTest, IndexIsStoredForAReservedVersionAndFrozenByTheCommit) {
  std::vector<TestChunk> chunks = {chunk_, other_};
  std::string index = MakeIndex(chunks);
  const std::string path = "/index/" + id_;
  EXPECT_EQ(client_->Get(path)->status, 404);

  // Streamed without a declared length, as the client sends it.
  auto put = client_->Put(
      path,
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset < index.size()) {
          // Two chunks make an index of 104 + 80 = 184 bytes, sent as four pieces of 37 bytes and
          // one of 36. The call at offset 184 then ends the body.
          size_t n = std::min<size_t>(37, index.size() - offset);
          sink.write(index.data() + offset, n);
        } else {
          sink.done();
        }
        // Returning false would cancel the request.
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;

  auto get = client_->Get(path);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, index);
  // The index can still be replaced at this stage, so a cached copy could go stale; the immutable
  // header and the tag appear only after the commit.
  EXPECT_EQ(get->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(get->has_header("ETag"));
  // HEAD states the length GET sends.
  EXPECT_EQ(LengthOnHead(path), std::to_string(index.size()));

  // Before the commit a retried push may replace it.
  std::string shorter = MakeIndex({chunk_});
  EXPECT_EQ(client_->Put(path, shorter, "")->status, 200);
  EXPECT_EQ(client_->Get(path)->body, shorter);

  // The index now stored names only chunk_, so this is the one chunk uploaded before the commit.
  ASSERT_EQ(client_->Put(ChunkPath("x.y.z", chunk_), chunk_.body, "")->status, 200);
  auto commit = client_->Put("/meta/commit_repo_version",
                             CommitBody(id_, "x.y.z", "1", "prod", "linux.amd64").dump(), "");
  ASSERT_EQ(commit->status, 200) << commit->body;

  get = client_->Get(path);
  EXPECT_EQ(get->body, shorter);
  EXPECT_EQ(get->get_header_value("Cache-Control"), kImmutable);
  EXPECT_EQ(get->get_header_value("ETag"), "\"" + id_ + "\"");
  // This sends the earlier, longer index, which differs from the committed one; the read after it
  // shows that the refusal left the stored bytes alone.
  auto replaced = client_->Put(path, index, "");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 409);
  EXPECT_EQ(Body(replaced)["msg"], "the index of committed version x.y.z:1@prod cannot change");
  EXPECT_EQ(client_->Get(path)->body, shorter);
}

TEST_F(ObjectApiTest, AnUploadStoresAChunkAgainWhoseStoredCopyIsDamaged) {
  const std::string path = ChunkPath("x.y.z", chunk_);
  ASSERT_EQ(client_->Put(path, chunk_.body, "")->status, 200);
  DamageInPack(dir_.path() / "data", chunk_.body);
  // Not read since: a lookup still finds it, and the upload checks the stored copy.
  EXPECT_EQ(client_->Head(path)->status, 200);
  // An upload that only asked whether the chunk exists would answer 200 here and leave the damage
  // in place. The read below tells the two apart.
  auto put = client_->Put(path, chunk_.body, "");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  auto get = client_->Get(path);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, chunk_.body);
}

// Once a version is committed its index is refused with 409, except when the stored copy is
// damaged and the upload is the very index that was committed.
TEST_F(ObjectApiTest, TheIndexItsCommitCheckedTakesThePlaceOfADamagedCopy) {
  const std::string index = MakeIndex({chunk_});
  const std::string path = "/index/" + id_;
  ASSERT_EQ(client_->Put(ChunkPath("x.y.z", chunk_), chunk_.body, "")->status, 200);
  ASSERT_EQ(client_->Put(path, index, "")->status, 200);
  ASSERT_EQ(client_
                ->Put("/meta/commit_repo_version",
                      CommitBody(id_, "x.y.z", "1", "prod", "linux.amd64").dump(), "")
                ->status,
            200);
  // An intact copy is not replaced, not even by itself.
  EXPECT_EQ(client_->Put(path, index, "")->status, 409);
  DamageInPack(dir_.path() / "data", index);
  auto damaged = client_->Get(path);
  EXPECT_EQ(damaged->status, 404) << "a damaged index was served";
  EXPECT_EQ(client_->Head(path)->status, 404) << "HEAD and GET disagree";
  // Another index is still a change of a committed version.
  auto other = client_->Put(path, MakeIndex({other_}), "");
  EXPECT_EQ(other->status, 409) << other->body;
  // The 409 above and the 200 here together show that the server still recognises the committed
  // index when its own copy can't be read.
  auto repaired = client_->Put(path, index, "");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->status, 200) << repaired->body;
  auto get = client_->Get(path);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, index);
}

TEST_F(ObjectApiTest, InvalidIndexUploadsAreRefused) {
  std::string valid = MakeIndex({chunk_, other_});
  // The feature flags are a little-endian 64-bit field at offsets 16 to 23, so their top byte is
  // the last one.
  std::string no_sha = valid;
  no_sha[23] = 0;  // the top byte of the feature flags holds the SHA-512/256 bit
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    int status;
    std::string msg;
  };
  // The truncated case cuts 184 bytes to 176, which leaves the header whole and ends inside the
  // chunk table. The last two cases send a valid body, so only the identifier can be the cause.
  const Case cases[] = {
      {"empty", id_, "", 400, "invalid index: input is not an index file"},
      {"too short", id_, "not an index", 400, "invalid index: reading index: unexpected EOF"},
      {"truncated", id_, valid.substr(0, valid.size() - 8), 400,
       "invalid index: reading chunk table: unexpected EOF"},
      {"SHA-256 flags", id_, no_sha, 400, "invalid index: index file uses SHA256"},
      {"bytes after the table", id_, valid + "junk", 400,
       "invalid index: 4 bytes after the chunk table"},
      {"over the limit", id_, MakeIndex({chunk_, other_, chunk_, other_, chunk_}), 413,
       "request body is larger than 264 bytes"},
      {"unknown identifier", std::string(32, 'f'), valid, 404,
       "unknown version identifier ffffffffffffffffffffffffffffffff; reserve the version first"},
      {"malformed identifier", "xyz", valid, 404, "unknown version identifier \"xyz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server_.Client()->Put("/index/" + c.id, c.body, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(Body(r)["msg"], c.msg);
  }
  EXPECT_EQ(client_->Get("/index/" + id_)->status, 404);
}

TEST_F(ObjectApiTest, StreamedBodiesAreLimitedToo) {
  // 264 bytes are allowed; this body never declares its length and goes past it. Sent by hand:
  // the test client gives up on a reply that arrives before its body is sent.
  std::string big = MakeIndex({chunk_, other_, chunk_, other_, chunk_, other_});
  std::string request = "PUT /index/" + id_ +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t offset = 0; offset < big.size(); offset += 50) {
    std::string piece = big.substr(offset, 50);
    // In chunked encoding each piece is preceded by its size in hexadecimal: 32 for 50 bytes, and
    // 2c for the last 44. A piece of size zero ends the body.
    request += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  request += "0\r\n\r\n";
  std::string reply = RawExchange(server_.port(), request);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
  EXPECT_TRUE(
      reply.ends_with(R"({"code":413,"msg":"request body is larger than 264 bytes","data":null})"))
      << reply;
  EXPECT_EQ(client_->Get("/index/" + id_)->status, 404);
}

TEST_F(ObjectApiTest, ParallelUploadsAreReadableOnceAnswered) {
  constexpr int kConnections = 6;
  constexpr int kEach = 12;
  std::vector<std::vector<TestChunk>> chunks(kConnections);
  for (int t = 0; t < kConnections; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // Seeds run from 100 * t + 500 to 100 * t + 511, so no two threads share one, and the 72
      // chunks are distinct as the final count requires.
      chunks[t].push_back(MakeChunk(PlainBytes(500 + 100 * t + i, 3000 + 211 * i)));
    }
  }
  // Each thread writes only its own slot, so no lock is needed; an empty string means success.
  std::vector<std::string> failures(kConnections);
  {
    // The jthreads join when this vector leaves its block, so the failures are read only after the
    // uploads have ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kConnections; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        auto uploader = server_.Client();
        // Reading through a second client shows that a chunk is visible beyond the connection that
        // uploaded it.
        auto reader = server_.Client();
        for (const TestChunk& c : chunks[t]) {
          auto put = uploader->Put(ChunkPath("x.y.z", c), c.body, "application/octet-stream");
          if (!put || put->status != 200 || put->body != R"({"code":0,"msg":"ok","data":null})") {
            failures[t] = "upload of " + c.hex + " failed";
            return;
          }
          // Answered, hence durable and visible to every other connection.
          auto get = reader->Get(ChunkPath("x.y.z", c));
          if (!get || get->status != 200 || get->body != c.body) {
            failures[t] = "chunk " + c.hex + " not readable once its upload was answered";
            return;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>(kConnections));
  EXPECT_EQ(server_.StoredObjects("chunks/"), size_t{kConnections * kEach});
}

TEST(ObjectApiRestartTest, UploadsToARepositoryReservedBeforeTheRestartAreStored) {
  qel::testing::TempDir dir;
  const TestChunk chunk = MakeChunk(PlainBytes(9, 30000));
  {
    // The inner block shuts this server down before another opens the same directory. Both run
    // without the small limits of the fixture.
    TestServer server(dir.path() / "data");
    auto r = server.Client()->Put("/meta/new_repo_version_id",
                                  ReserveBody("x.y.z", "1", "prod", "linux.amd64").dump(), "");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // The repository is known only to the catalogue now, not to the server's memory.
  TestServer server(dir.path() / "data");
  auto client = server.Client();
  // The first upload has to find the repository in the catalogue and store the chunk; the second
  // meets a repository already used by this server and a chunk already present. Both must give the
  // same reply.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "first upload after the restart" : "second upload");
    auto put = client->Put(ChunkPath("x.y.z", chunk), chunk.body, "application/octet-stream");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(put->body, R"({"code":0,"msg":"ok","data":null})");
  }
  auto get = client->Get(ChunkPath("x.y.z", chunk));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, chunk.body);
}

}  // namespace
}  // namespace qel::server::testing
