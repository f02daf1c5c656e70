// Writes the seed corpus of the fuzzers: small valid archives and indexes made by the
// project's own encoder, one file per seed.
//   fuzz_seeds <archive corpus dir> <index corpus dir>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qel/base/core/io.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/format/sip.hpp"
#include "qel/castore/format/writer.hpp"

namespace {

using namespace qel;
using namespace qel::castore;

// One node of a tree to be archived. EncodeNode uses body only for regular files and symlinks, and
// children only for directories. The name is written by the parent as a filename record, so the
// name of a top-level seed never reaches the archive.
struct Seed {
  std::string name;
  NodeMode mode;
  Xattrs xattrs;
  std::string body;  // file contents or link target
  std::vector<Seed> children;
};

Seed Dir(std::string name, std::vector<Seed> children) {
  return Seed{std::move(name), NodeMode(NodeMode::kDir | 0755), {}, "", std::move(children)};
}
Seed File(std::string name, std::string contents) {
  return Seed{std::move(name), NodeMode(0644), {}, std::move(contents), {}};
}
Seed Link(std::string name, std::string target) {
  return Seed{std::move(name), NodeMode(NodeMode::kSymlink | 0777), {}, std::move(target), {}};
}
Seed Dev(std::string name) {
  return Seed{
      std::move(name), NodeMode(NodeMode::kDevice | NodeMode::kCharDevice | 0666), {}, "", {}};
}
// EncodeNode writes no records for this mode, so in a parent directory only the filename record
// and its goodbye item stand for it.
Seed Pipe(std::string name) {
  return Seed{std::move(name), NodeMode(NodeMode::kNamedPipe | 0644), {}, "", {}};
}

// Writes the node and everything below it depth first, children in the order listed, and returns
// the number of bytes written. Offsets inside a directory are counted from the start of its own
// entry record, which is why n starts there and each recursive call counts afresh.
Result<int64_t> EncodeNode(FormatEncoder& enc, const Seed& s) {
  const NodeMode m = s.mode;
  if (!m.IsDir() && !m.IsRegular() && !m.IsSymlink() && !m.IsDevice()) {
    return 0;
  }
  FormatEntry entry;
  entry.FeatureFlags = TarFeatureFlags;
  entry.Mode = m;
  entry.UID = 1000;
  entry.GID = 1000;
  entry.MTime = TimeFromUnix(1700000000, 42);
  QEL_TRY_ASSIGN(int64_t n, enc.Encode(entry));
  for (const auto& [name, value] : s.xattrs) {
    FormatXAttr x;
    // Beyond name and value, 18 counts the 16 header bytes, the NUL between the two and one
    // closing NUL: "user.a" with "1" gives 25.
    x.Header.Size = 18 + name.size() + value.size();
    x.NameAndValue = name + std::string(1, '\0') + value;
    QEL_TRY_ASSIGN(int64_t k, enc.Encode(x));
    n += k;
  }
  if (m.IsDir()) {
    std::vector<FormatGoodbyeItem> items;
    for (const Seed& child : s.children) {
      FormatFilename f;
      f.Header.Size = 17 + child.name.size();
      f.Name = child.name;
      // Position of the child's filename record. It must be taken before n grows, as the goodbye
      // item covers the filename and the child together.
      uint64_t start = static_cast<uint64_t>(n);
      QEL_TRY_ASSIGN(int64_t name_len, enc.Encode(f));
      QEL_TRY_ASSIGN(int64_t child_len, EncodeNode(enc, child));
      n += name_len + child_len;
      items.push_back({start, static_cast<uint64_t>(name_len + child_len),
                       SipHash(ByteSpan(reinterpret_cast<const uint8_t*>(child.name.data()),
                                        child.name.size()))});
    }
    // The goodbye record begins here. Items point backwards from it, so start positions become
    // distances: a child starting at 100 with t at 250 gets offset 150.
    uint64_t t = static_cast<uint64_t>(n);
    for (auto& item : items) {
      item.Offset = t - item.Offset;
    }
    FormatGoodbye g;
    g.Items = makeGoodbyeBST(items);
    // The tail item goes in after the tree ordering so that it stays last. Its offset t leads back
    // to the directory's entry, and its size is that of the whole goodbye record: with one child
    // 24 + 40 = 64, equal to 16 + 24 * 2 below.
    g.Items.push_back({t, 24 * items.size() + 40, CaFormatGoodbyeTailMarker});
    g.Header.Size = 16 + 24 * g.Items.size();
    QEL_TRY_ASSIGN(int64_t k, enc.Encode(g));
    n += k;
  } else if (m.IsRegular()) {
    SpanSource data(ByteSpan(reinterpret_cast<const uint8_t*>(s.body.data()), s.body.size()));
    FormatPayload p;
    p.Header.Size = 16 + s.body.size();
    // The payload only points at the local source, so it has to be encoded before this block ends.
    p.Data = &data;
    QEL_TRY_ASSIGN(int64_t k, enc.Encode(p));
    n += k;
  } else if (m.IsSymlink()) {
    FormatSymlink l;
    l.Header.Size = 17 + s.body.size();
    l.Target = s.body;
    QEL_TRY_ASSIGN(int64_t k, enc.Encode(l));
    n += k;
  } else {
    FormatDevice d;
    d.Major = 1;
    d.Minor = 3;
    QEL_TRY_ASSIGN(int64_t k, enc.Encode(d));
    n += k;
  }
  return n;
}

// Replaces an existing file but creates no directory. The close result counts too, since a write
// error may only show up there.
bool WriteSeed(const std::string& path, const Bytes& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.valid()) {
    std::perror(path.c_str());
    return false;
  }
  FdSink sink(fd.get(), path);
  return sink.Write(bytes).has_value() && fd.Close().has_value();
}

// A recognisable made-up ID with the same value in each byte, not the digest of any data.
ChunkID IDOf(uint8_t b) {
  ChunkID id;
  id.bytes.fill(b);
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <archive corpus dir> <index corpus dir>\n", argv[0]);
    return 2;
  }
  Seed attrs = File("attrs", "x");
  attrs.xattrs = {{"user.a", "1"}, {"user.empty", ""}};
  Seed tagged = Dir(".", {File("a", "hello")});
  tagged.xattrs = {{"user.b", "2"}};
  const std::pair<const char*, Seed> archives[] = {
      {"empty-dir", Dir(".", {})},
      {"one-file", Dir(".", {File("a", "hello")})},
      {"root-file", File(".", "contents")},
      {"root-link", Link(".", "target")},
      {"root-device", Dev(".")},
      {"attrs", tagged},
      {"tree", Dir(".", {File("B", "upper"), attrs,
                         Dir("bin", {File("tool", "#!/bin/sh\n"), Dir("empty", {})}), Dev("dev"),
                         Pipe("fifo"), Link("link", "a"), File("z", std::string(300, 'z'))})},
  };
  for (const auto& [name, seed] : archives) {
    VectorSink sink;
    FormatEncoder enc(sink);
    if (auto n = EncodeNode(enc, seed); !n) {
      std::fprintf(stderr, "%s: %s\n", name, n.error().message().c_str());
      return 1;
    }
    if (!WriteSeed(std::string(argv[1]) + "/" + name, sink.bytes())) {
      return 1;
    }
  }

  // Each start is the sum of the sizes before it, for example 16384 + 70000 = 86384. The five
  // chunks include one of the minimum and one of the maximum size, and end with a single byte.
  const std::pair<const char*, std::vector<IndexChunk>> indexes[] = {
      {"empty", {}},
      {"two-chunks", {{IDOf(1), 0, 100}, {IDOf(2), 100, 50}}},
      {"five-chunks",
       {{IDOf(3), 0, 16384},
        {IDOf(4), 16384, 70000},
        {IDOf(5), 86384, 262144},
        {IDOf(6), 348528, 20000},
        {IDOf(7), 368528, 1}}},
  };
  for (const auto& [name, chunks] : indexes) {
    Index idx;
    idx.Index.FeatureFlags = TarFeatureFlags;
    idx.Index.ChunkSizeMin = 16384;
    idx.Index.ChunkSizeAvg = 65536;
    idx.Index.ChunkSizeMax = 262144;
    idx.Chunks = chunks;
    VectorSink sink;
    if (auto n = idx.WriteTo(sink); !n) {
      std::fprintf(stderr, "%s: %s\n", name, n.error().message().c_str());
      return 1;
    }
    if (!WriteSeed(std::string(argv[2]) + "/" + name, sink.bytes())) {
      return 1;
    }
  }
  return 0;
}
