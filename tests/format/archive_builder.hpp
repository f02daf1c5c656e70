#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "qel/base/core/io.hpp"
#include "qel/castore/format/format.hpp"
#include "qel/castore/format/types.hpp"

namespace qel::castore::testing {

// Little-endian words as bytes, for spelling out expected archives.
Bytes Words(std::initializer_list<uint64_t> words);
// `text` with its terminating zero, padded with nothing.
Bytes Str(const std::string& text);
// Concatenation.
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes ToBytes(const std::string& s);

// A byte source that owns its bytes.
class TextSource : public ByteSource {
 public:
  explicit TextSource(const std::string& text) : bytes_(text.begin(), text.end()), src_(bytes_) {}
  Result<size_t> Read(MutableByteSpan buf) override { return src_.Read(buf); }

 private:
  Bytes bytes_;
  SpanSource src_;
};

// A node of a tree to archive, as the filesystem reader would describe it. Named pipes,
// sockets and irregular files are skipped by the encoder like the archiver skips them.
struct TestNode {
  std::string name;
  NodeMode mode;
  int64_t uid = 1000;
  int64_t gid = 1000;
  Time mtime;
  Xattrs xattrs;
  std::string content;  // regular files
  std::string target;   // symbolic links
  uint64_t major = 0;   // devices
  uint64_t minor = 0;
  std::vector<TestNode> children;  // directories, in archive order
};

// `mode_bits`: permission bits and setuid/setgid/sticky in NodeMode layout.
TestNode Dir(std::string name, std::vector<TestNode> children, uint32_t mode_bits = 0755);
TestNode File(std::string name, std::string content, uint32_t perm = 0644);
TestNode Symlink(std::string name, std::string target);
TestNode Device(std::string name, bool character, uint64_t major, uint64_t minor);
TestNode Fifo(std::string name);

// The archive of `root` as the archiver writes it: entry, sorted attributes, then the body;
// directories with file names, children and a goodbye table in tree order.
Bytes EncodeTree(const TestNode& root);

// Appends records to an archive, for building well- and ill-formed streams record by record.
class RecordWriter {
 public:
  RecordWriter& Add(const FormatRecord& record);
  RecordWriter& Raw(const Bytes& bytes);
  const Bytes& bytes() const { return sink_.bytes(); }

 private:
  VectorSink sink_;
};

// Record helpers with correct sizes.
FormatEntry Entry(NodeMode mode, int64_t mtime_ns = 0);
FormatFilename Filename(const std::string& name);
FormatPayload Payload(ByteSource& data, uint64_t size);
FormatSymlink SymlinkRecord(const std::string& target);
FormatDevice DeviceRecord(uint64_t major, uint64_t minor);
FormatXAttr XAttr(const std::string& name, const std::string& value);
// A goodbye table with only its tail item.
FormatGoodbye EmptyGoodbye(uint64_t offset = 64);

}  // namespace qel::castore::testing
