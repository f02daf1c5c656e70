/*
 * Builds the byte streams that the decoder tests read, either from a tree of nodes or one record
 * at a time. For a tree, a recursive walk feeds a single encoder over a memory sink and adds up
 * the lengths the encoder returns. Those sums become the offsets in the goodbye tables, so a wrong
 * length spoils the tables as well as the closing size check. The record helpers work out header
 * sizes by hand and serve both the walk and tests that need unusual sequences. A failed encoding
 * marks the test as failed but does not stop the building.
 */
#include "archive_builder.hpp"

#include <gtest/gtest.h>

#include "qel/base/core/endian.hpp"
#include "qel/castore/format/sip.hpp"
#include "qel/castore/format/writer.hpp"

namespace qel::castore::testing {

Bytes Words(std::initializer_list<uint64_t> words) {
  Bytes out(8 * words.size());
  size_t at = 0;
  for (uint64_t w : words) {
    PutU64LE(out.data() + at, w);
    at += 8;
  }
  return out;
}

Bytes Str(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TestNode Dir(std::string name, std::vector<TestNode> children, uint32_t mode_bits) {
  TestNode n;
  n.name = std::move(name);
  n.mode = NodeMode(NodeMode::kDir | mode_bits);
  n.children = std::move(children);
  return n;
}

// A mode with no type bits means a regular file, so the permissions alone are enough.
TestNode File(std::string name, std::string content, uint32_t perm) {
  TestNode n;
  n.name = std::move(name);
  n.mode = NodeMode(perm);
  n.content = std::move(content);
  return n;
}

TestNode Symlink(std::string name, std::string target) {
  TestNode n;
  n.name = std::move(name);
  n.mode = NodeMode(NodeMode::kSymlink | 0777);
  n.target = std::move(target);
  return n;
}

TestNode Device(std::string name, bool character, uint64_t major, uint64_t minor) {
  TestNode n;
  n.name = std::move(name);
  n.mode = NodeMode(NodeMode::kDevice | (character ? NodeMode::kCharDevice : 0) | 0660);
  n.major = major;
  n.minor = minor;
  return n;
}

TestNode Fifo(std::string name) {
  TestNode n;
  n.name = std::move(name);
  n.mode = NodeMode(NodeMode::kNamedPipe | 0644);
  return n;
}

namespace {

// A failed record counts as 0 bytes, so the offsets computed after it are off too.
int64_t Must(Result<int64_t> r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(0);
}

// Returns the bytes written for the node itself. The name record is left to the caller, because
// the root has none.
int64_t EncodeNode(FormatEncoder& enc, const TestNode& node) {
  const NodeMode m = node.mode;
  if (!m.IsDir() && !m.IsRegular() && !m.IsSymlink() && !m.IsDevice()) {
    // The parent has already written this node's file name, which stays in the stream with no
    // entry after it.
    return 0;
  }
  FormatEntry entry;
  entry.FeatureFlags = TarFeatureFlags;
  entry.Mode = m;
  entry.UID = node.uid;
  entry.GID = node.gid;
  entry.MTime = node.mtime;
  int64_t n = Must(enc.Encode(entry));
  for (const auto& [name, value] : node.xattrs) {
    n += Must(enc.Encode(XAttr(name, value)));
  }
  if (m.IsDir()) {
    std::vector<FormatGoodbyeItem> items;
    for (const TestNode& child : node.children) {
      // Counted from this directory's own entry, not from the start of the archive.
      int64_t start = n;
      int64_t name_len = Must(enc.Encode(Filename(child.name)));
      int64_t child_len = EncodeNode(enc, child);
      n += name_len + child_len;
      items.push_back(FormatGoodbyeItem{static_cast<uint64_t>(start),
                                        static_cast<uint64_t>(name_len + child_len),
                                        SipHash(ToBytes(child.name))});
    }
    uint64_t t = static_cast<uint64_t>(n);
    for (FormatGoodbyeItem& item : items) {
      // Turns the position into a distance back from the goodbye record. For one file "f" holding
      // "x", the name takes 18 bytes, the entry 64 and the payload 17. The child starts at 64, t
      // is 163 and the offset becomes 99.
      item.Offset = t - item.Offset;
    }
    FormatGoodbye goodbye;
    goodbye.Items = makeGoodbyeBST(items);
    // The tail goes last, after the reordered items. Its size repeats the header's: 16, plus 24
    // per item, plus 24 for itself, so 40 in an empty directory.
    goodbye.Items.push_back(
        FormatGoodbyeItem{t, 24 * items.size() + 40, CaFormatGoodbyeTailMarker});
    goodbye.Header.Size = 16 + 24 * goodbye.Items.size();
    n += Must(enc.Encode(goodbye));
  } else if (m.IsRegular()) {
    SpanSource src(
        ByteSpan(reinterpret_cast<const uint8_t*>(node.content.data()), node.content.size()));
    n += Must(enc.Encode(Payload(src, node.content.size())));
  } else if (m.IsSymlink()) {
    n += Must(enc.Encode(SymlinkRecord(node.target)));
  } else {
    n += Must(enc.Encode(DeviceRecord(node.major, node.minor)));
  }
  return n;
}

}  // namespace

Bytes EncodeTree(const TestNode& root) {
  VectorSink sink;
  FormatEncoder enc(sink);
  int64_t n = EncodeNode(enc, root);
  EXPECT_EQ(static_cast<size_t>(n), sink.bytes().size());
  return sink.Take();
}

RecordWriter& RecordWriter::Add(const FormatRecord& record) {
  FormatEncoder enc(sink_);
  auto r = enc.Encode(record);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *this;
}

RecordWriter& RecordWriter::Raw(const Bytes& bytes) {
  EXPECT_TRUE(sink_.Write(bytes).has_value());
  return *this;
}

FormatEntry Entry(NodeMode mode, int64_t mtime_ns) {
  FormatEntry e;
  e.FeatureFlags = TarFeatureFlags;
  e.Mode = mode;
  e.UID = 1000;
  e.GID = 1000;
  e.MTime = TimeFromWord(static_cast<uint64_t>(mtime_ns));
  return e;
}

FormatFilename Filename(const std::string& name) {
  FormatFilename f;
  f.Header.Size = 17 + name.size();
  f.Name = name;
  return f;
}

FormatPayload Payload(ByteSource& data, uint64_t size) {
  FormatPayload p;
  // Only a pointer to the source is kept, so the source must outlive the encoding of this record.
  p.Header.Size = 16 + size;
  p.Data = &data;
  return p;
}

FormatSymlink SymlinkRecord(const std::string& target) {
  FormatSymlink s;
  s.Header.Size = 17 + target.size();
  s.Target = target;
  return s;
}

FormatDevice DeviceRecord(uint64_t major, uint64_t minor) {
  FormatDevice d;
  d.Major = major;
  d.Minor = minor;
  return d;
}

FormatXAttr XAttr(const std::string& name, const std::string& value) {
  FormatXAttr x;
  // 16 bytes of header, the zero between name and value, and a closing zero.
  x.Header.Size = 18 + name.size() + value.size();
  x.NameAndValue = name;
  x.NameAndValue.push_back('\0');
  x.NameAndValue += value;
  return x;
}

FormatGoodbye EmptyGoodbye(uint64_t offset) {
  FormatGoodbye g;
  g.Header.Size = 40;
  g.Items.push_back(FormatGoodbyeItem{offset, 40, CaFormatGoodbyeTailMarker});
  return g;
}

}  // namespace qel::castore::testing
