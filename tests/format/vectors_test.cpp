// The shared known-answer archive and index, produced by a separate implementation.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.hpp"
#include <nlohmann/json.hpp>

#include "qel/castore/format/archive.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/index.hpp"

namespace qel::castore {
namespace {

// Compares the archive and index code with stored files that it did not write itself. ReadData and
// ReadNodes load the binary files and the list of nodes. One test decodes the archive and matches
// it node by node with the list, and another builds the tree from the same list and must arrive at
// the same bytes. The index test ties the two files together by hashing the slice of the archive
// that each chunk covers. A file that cannot be opened is recorded as a test failure and yields
// empty data.
Bytes ReadData(const std::string& name) {
  std::ifstream in(std::string(QEL_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each line is one JSON object. The order of the lines matters, since both archive tests rely on
// it being the order of nodes in the archive.
std::vector<nlohmann::json> ReadNodes() {
  std::ifstream in(std::string(QEL_TEST_DATA_DIR) + "/tree-nodes.jsonl");
  EXPECT_TRUE(in.good());
  std::vector<nlohmann::json> nodes;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      nodes.push_back(nlohmann::json::parse(line));
    }
  }
  return nodes;
}

// The buffer has room for the largest digest OpenSSL knows; len reports the 32 bytes used here,
// and only those are turned into hex.
std::string Sha512256(ByteSpan data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_sha512_256(), nullptr), 1);
  return HexString(out, len);
}

std::string Hex(const std::string& s) {
  return HexString(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Advances the state in place and returns it. The state must not be zero, because zero would map
// to itself forever.
uint32_t XorShift(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The contents of the tree's files, as its description gives them.
std::map<std::string, std::string> TreeContents() {
  std::map<std::string, std::string> files = {
      {"B", "upper"},
      {"a", "hello"},
      {"bin/tool", "#!/bin/sh\necho tool\n"},
      {"epoch", "at the epoch"},
      {"old", "before 1970"},
  };
  // c0 is an empty file and c9 holds nine letters, so a payload of length zero is covered too.
  for (int i = 0; i < 10; ++i) {
    files["c" + std::to_string(i)] = std::string(static_cast<size_t>(i), 'c');
  }
  std::string big(600000, '\0');
  // The seed and the use of the low byte are fixed by the stored digest of z_big; changing either
  // gives different contents.
  uint32_t x = 88172645;
  for (char& c : big) {
    c = static_cast<char>(XorShift(x) & 0xff);
  }
  files["z_big"] = std::move(big);
  return files;
}

TEST(VectorsTest, ArchiveDecodesToTheListedNodes) {
  Bytes archive = ReadData("tree.catar");
  ASSERT_EQ(archive.size(), 602865u);
  std::vector<nlohmann::json> expected = ReadNodes();
  ASSERT_EQ(expected.size(), 21u);

  SpanSource src(archive);
  ArchiveDecoder dec(src);
  for (const nlohmann::json& want : expected) {
    std::string name = want["name"];
    SCOPED_TRACE(name);
    auto next = dec.Next();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_TRUE(next->has_value());
    const Node& node = **next;
    // One generic lambda serves all node types because they share these field names. The parts
    // that differ are checked after it.
    std::visit(
        [&](const auto& n) {
          EXPECT_EQ(n.Name, name);
          EXPECT_EQ(FilemodeToStatMode(n.Mode), want["mode"].get<uint32_t>());
          EXPECT_EQ(n.UID, want["uid"].get<int64_t>());
          EXPECT_EQ(n.GID, want["gid"].get<int64_t>());
          // The list stores signed nanoseconds, so the unsigned word is cast back for times before
          // 1970.
          EXPECT_EQ(static_cast<int64_t>(TimeToWord(n.MTime)), want["mtime_ns"].get<int64_t>());
          // Null means the node carries no attributes at all, which the decoder shows as an empty
          // optional and not as an empty map.
          if (want["xattrs"].is_null()) {
            EXPECT_FALSE(n.Xattrs.has_value());
          } else {
            // A failed assertion here leaves only the lambda; the checks after the visit still
            // run.
            ASSERT_TRUE(n.Xattrs.has_value());
            std::map<std::string, std::string> got;
            for (const auto& [k, v] : *n.Xattrs) {
              got[k] = Hex(v);
            }
            EXPECT_EQ(got, (want["xattrs"].get<std::map<std::string, std::string>>()));
          }
        },
        node);
    std::string type = want["type"];
    if (type == "directory") {
      EXPECT_TRUE(std::holds_alternative<NodeDirectory>(node));
    } else if (type == "file") {
      const auto* f = std::get_if<NodeFile>(&node);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Size, want["size"].get<uint64_t>());
      auto data = ReadAll(*f->Data);
      ASSERT_TRUE(data.has_value());
      EXPECT_EQ(Sha512256(*data), want["sha512_256"].get<std::string>());
    } else if (type == "symlink") {
      const auto* s = std::get_if<NodeSymlink>(&node);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Target, want["target"].get<std::string>());
    } else {
      // Any other type word in the list stops the test, so a new kind of node cannot pass
      // unnoticed.
      ASSERT_EQ(type, "device");
      const auto* d = std::get_if<NodeDevice>(&node);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Major, want["major"].get<uint64_t>());
      EXPECT_EQ(d->Minor, want["minor"].get<uint64_t>());
    }
  }
  auto end = dec.Next();
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_FALSE(end->has_value());
}

TEST(VectorsTest, EncodingTheListedNodesReproducesTheArchive) {
  std::map<std::string, std::string> contents = TreeContents();
  std::vector<testing::TestNode> flat;
  for (const nlohmann::json& n : ReadNodes()) {
    testing::TestNode t;
    t.name = n["name"];
    t.mode = StatModeToFilemode(n["mode"].get<uint32_t>());
    t.uid = n["uid"];
    t.gid = n["gid"];
    t.mtime = TimeFromWord(static_cast<uint64_t>(n["mtime_ns"].get<int64_t>()));
    if (!n["xattrs"].is_null()) {
      for (const auto& [k, v] : n["xattrs"].items()) {
        Bytes raw;
        // Values are listed in hex, two digits to a byte: "6869" becomes 0x68, 0x69.
        for (size_t i = 0; i < v.get<std::string>().size(); i += 2) {
          raw.push_back(
              static_cast<uint8_t>(std::stoi(v.get<std::string>().substr(i, 2), nullptr, 16)));
        }
        t.xattrs[k] = std::string(raw.begin(), raw.end());
      }
    }
    if (n["type"] == "file") {
      // at() throws for a file that TreeContents does not describe, so a missing entry is not
      // encoded as an empty file.
      t.content = contents.at(t.name);
      // Checking the contents against the listed digest first separates a mistake in TreeContents
      // from one in the encoder.
      EXPECT_EQ(Sha512256(testing::ToBytes(t.content)), n["sha512_256"].get<std::string>())
          << t.name;
    } else if (n["type"] == "symlink") {
      t.target = n["target"];
    } else if (n["type"] == "device") {
      t.major = n["major"];
      t.minor = n["minor"];
    }
    flat.push_back(std::move(t));
  }
  // The walk is depth-first pre-order, so "bin/tool" is the only node below the root's
  // children; the named pipe the archiver skipped leaves only its name behind.
  ASSERT_EQ(flat[0].name, ".");
  testing::TestNode root = flat[0];
  for (size_t i = 1; i < flat.size(); ++i) {
    testing::TestNode node = flat[i];
    if (node.name == "bin/tool") {
      node.name = "tool";
      // The directory "bin" comes directly before "bin/tool" in the list, so it is the last child
      // added at this point. The name is cut to "tool" because the tree holds a single path
      // component at each level.
      root.children.back().children.push_back(node);
      continue;
    }
    // The pipe is not in the list, so its place is found through "link", the node that follows it.
    if (node.name == "link") {
      root.children.push_back(testing::Fifo("fifo"));
    }
    root.children.push_back(node);
  }
  EXPECT_EQ(testing::EncodeTree(root), ReadData("tree.catar"));
}

TEST(VectorsTest, IndexReadsBackAndRewritesByteForByte) {
  Bytes bytes = ReadData("tree.caidx");
  // Ten chunks give 104 + 10 * 40 = 504 bytes.
  ASSERT_EQ(bytes.size(), 504u);
  SpanSource src(bytes);
  auto idx = IndexFromReader(src);
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ(idx->Index.FeatureFlags, 0xB000000010001F22u);
  EXPECT_EQ(idx->Index.ChunkSizeMin, 16384u);
  EXPECT_EQ(idx->Index.ChunkSizeAvg, 65536u);
  EXPECT_EQ(idx->Index.ChunkSizeMax, 262144u);
  ASSERT_EQ(idx->Chunks.size(), 10u);

  // Each chunk is named by the digest of its slice of the archive.
  Bytes archive = ReadData("tree.catar");
  EXPECT_EQ(idx->Length(), archive.size());
  for (const IndexChunk& c : idx->Chunks) {
    SCOPED_TRACE(c.Start);
    // Has to hold before the slice is taken, since a subspan past the end is undefined.
    ASSERT_LE(c.Start + c.Size, archive.size());
    EXPECT_EQ(c.ID.String(), Sha512256(ByteSpan(archive).subspan(c.Start, c.Size)));
  }

  // Writing the index that was just read must restore every byte, including the table header and
  // tail words.
  VectorSink out;
  auto n = idx->WriteTo(out);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 504);
  EXPECT_EQ(out.bytes(), bytes);
}

}  // namespace
}  // namespace qel::castore
