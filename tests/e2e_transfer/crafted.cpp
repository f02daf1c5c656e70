/*
 * Reads and writes versions with raw HTTP requests to the server under test, and entry records
 * through the files of a fetched directory. Reading goes from a version name to its identifier,
 * then to its index, then to each chunk the index lists, which is decompressed. Writing goes the
 * other way: chunks first, then an index under a newly reserved identifier, and the commit last.
 * Helpers that return a value note a failure and carry on, mostly with an empty result, while
 * CommitChunks stops at its first failed check.
 */
#include "crafted.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tree.hpp"
#include <nlohmann/json.hpp>

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/digest.hpp"

namespace qel::e2e {
namespace {

using nlohmann::json;

// The first four hex digits name the directory, so an identity starting ab12cd is found under
// /chunk/x.y.z/ab12/.
std::string ChunkPath(const castore::ChunkID& id) {
  const std::string hex = id.String();
  return "/chunk/x.y.z/" + hex.substr(0, 4) + "/" + hex + ".cacnk";
}

std::string VersionId(const ServiceUnderTest& s, const std::string& version) {
  auto [status, body] = s.Request("GET", "/meta/get_repo_version?name=x.y.z&version=" + version +
                                             "&branch=prod&system=linux.amd64");
  EXPECT_EQ(status, 200) << body;
  // With exceptions off, a malformed body gives a value that is not an object and fails the check
  // below. The reply must stay non-const: looking up an absent key then adds a null, which the
  // type checks reject.
  json reply = json::parse(body, nullptr, false);
  if (!reply.is_object() || !reply["data"].is_object() || !reply["data"]["id"].is_string()) {
    ADD_FAILURE() << "no version identifier in " << body;
    return "";
  }
  return reply["data"]["id"].get<std::string>();
}

}  // namespace

castore::Index FetchIndex(const ServiceUnderTest& s, const std::string& version) {
  auto [status, body] = s.Request("GET", "/index/" + VersionId(s, version));
  EXPECT_EQ(status, 200);
  SpanSource src(ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  auto index = castore::IndexFromReader(src);
  EXPECT_TRUE(index.has_value()) << index.error().message();
  return index ? *index : castore::Index{};
}

std::string FetchChunk(const ServiceUnderTest& s, const castore::ChunkID& id) {
  auto [status, body] = s.Request("GET", ChunkPath(id));
  EXPECT_EQ(status, 200) << id.String();
  auto plain =
      castore::Decompress(ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  EXPECT_TRUE(plain.has_value()) << plain.error().message();
  return plain ? std::string(plain->span().begin(), plain->span().end()) : "";
}

std::string FetchStream(const ServiceUnderTest& s, const std::string& version) {
  std::string stream;
  // The loop binds to a member of the returned index, which keeps that temporary alive until the
  // loop ends. A chunk listed twice is fetched twice, as its bytes belong at both places.
  for (const castore::IndexChunk& c : FetchIndex(s, version).Chunks) {
    stream += FetchChunk(s, c.ID);
  }
  return stream;
}

castore::ChunkID PutChunk(const ServiceUnderTest& s, std::string_view plain) {
  const ByteSpan bytes(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  // The identity is taken over the plain bytes, though the compressed ones are sent.
  const castore::ChunkID id = castore::Digest.Sum(bytes);
  auto stored = castore::Compress(bytes);
  EXPECT_TRUE(stored.has_value());
  if (stored) {
    auto [status, body] =
        s.Request("PUT", ChunkPath(id), std::string(stored->span().begin(), stored->span().end()));
    EXPECT_EQ(status, 200) << body;
  }
  return id;
}

std::vector<castore::IndexChunk> PutStream(const ServiceUnderTest& s, std::string_view stream,
                                           size_t piece) {
  std::vector<castore::IndexChunk> chunks;
  std::set<std::string> stored;
  // Ten bytes with a piece of 4 give starts 0, 4, 8 and sizes 4, 4, 2. The piece must be above
  // zero or the offset never advances.
  for (size_t at = 0; at < stream.size(); at += piece) {
    const std::string_view bytes = stream.substr(at, piece);
    castore::IndexChunk c;
    c.ID =
        castore::Digest.Sum(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    c.Start = at;
    c.Size = bytes.size();
    // A repeat skips the upload but still gets its own list entry, with its own start.
    if (stored.insert(c.ID.String()).second) {
      PutChunk(s, bytes);
    }
    chunks.push_back(c);
  }
  return chunks;
}

void CommitChunks(const ServiceUnderTest& s, const std::string& version,
                  const std::vector<castore::IndexChunk>& chunks, const castore::Index& like) {
  const json fields = {
      {"name", "x.y.z"}, {"version", version}, {"branch", "prod"}, {"system", "linux.amd64"}};
  auto [status, body] = s.Request("PUT", "/meta/new_repo_version_id", fields.dump());
  // A failed assertion returns from this function only, so the calling test runs on unless it
  // checks for the failure.
  ASSERT_EQ(status, 200) << body;
  const std::string id = json::parse(body)["data"]["id"].get<std::string>();
  castore::Index index;
  index.Index = like.Index;
  index.Chunks = chunks;
  VectorSink sink;
  ASSERT_TRUE(index.WriteTo(sink).has_value());
  const Bytes& file = sink.bytes();
  auto [put, put_body] = s.Request("PUT", "/index/" + id, std::string(file.begin(), file.end()));
  ASSERT_EQ(put, 200) << put_body;
  json commit = fields;
  commit["id"] = id;
  commit["git_hash"] = kHash;
  commit["description"] = "crafted";
  commit["build_time"] = 1700000000;
  auto [committed, commit_body] = s.Request("PUT", "/meta/commit_repo_version", commit.dump());
  ASSERT_EQ(committed, 200) << commit_body;
}

manifest::Manifest ManifestOf(const std::string& dir) {
  auto m = manifest::LoadManifest(dir);
  EXPECT_TRUE(m.has_value()) << dir;
  return m ? *m : manifest::Manifest{};
}

castore::DownloadRecord RecordOf(const std::string& dir) {
  auto record = castore::LoadDownloadRecord(dir, ManifestOf(dir));
  EXPECT_TRUE(record.has_value()) << "no entry record in " << dir;
  return record ? *record : castore::DownloadRecord{};
}

void WriteRecord(const std::string& dir, const castore::DownloadRecord& record) {
  // The manifest is read again from this directory, so a record taken from another one is encoded
  // for the version found here.
  qel::testing::WriteFile(
      dir + "/.qel/entries",
      castore::EncodeEntryRecord(ManifestOf(dir), record.Entries, record.Chunks, record.Metadata));
}

std::map<std::string, Entry> DescribeOutside(const std::string& root, const std::string& inside) {
  std::map<std::string, Entry> all = DescribeTree(root);
  std::erase_if(all, [&](const auto& kv) {
    // The added slash keeps siblings: for "a", both "a" and "a/b" are dropped but "ab" stays.
    return kv.first == inside || kv.first.starts_with(inside + "/");
  });
  return all;
}

}  // namespace qel::e2e
