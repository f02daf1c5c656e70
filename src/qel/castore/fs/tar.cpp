#include "qel/castore/fs/tar.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "qel/castore/format/const.hpp"
#include "qel/castore/format/format.hpp"
#include "qel/castore/format/sip.hpp"

namespace qel::castore {

namespace {

ByteSpan AsBytes(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The contents of directory `dir`, whose entry and attributes take the first `total` bytes of
// its encoding, followed by its goodbye table. Returns the byte count of the whole directory.
Result<int64_t> TarDirectory(const Context& ctx, FormatEncoder& encoder, fsBufReader& reader,
                             const File& dir, int64_t total) {
  std::vector<FormatGoodbyeItem> items;
  for (;;) {
    QEL_TRY_ASSIGN(std::optional<File> child, reader.Next());
    if (!child) {
      break;
    }
    // The walk is depth-first, so the first node outside this directory ends it and belongs to
    // an enclosing one.
    if (DirName(child->Path) != dir.Path) {
      reader.Buffer(std::move(*child));
      break;
    }
    std::string name = BaseName(child->Name);
    const int64_t start = total;
    FormatFilename filename;
    filename.Header.Size = 17 + name.size();
    filename.Name = name;
    QEL_TRY_ASSIGN(int64_t name_bytes, encoder.Encode(filename));
    QEL_TRY_ASSIGN(int64_t child_bytes, tar(ctx, encoder, reader, std::move(child)));
    total += name_bytes + child_bytes;
    items.push_back(FormatGoodbyeItem{static_cast<uint64_t>(start),
                                      static_cast<uint64_t>(name_bytes + child_bytes),
                                      SipHash(AsBytes(name))});
  }
  const uint64_t goodbye_at = static_cast<uint64_t>(total);
  for (auto& item : items) {
    item.Offset = goodbye_at - item.Offset;
  }
  FormatGoodbye goodbye;
  goodbye.Items = makeGoodbyeBST(items);
  const uint64_t count = goodbye.Items.size();
  goodbye.Items.push_back(FormatGoodbyeItem{goodbye_at, kFormatGoodbyeItemSize * count + 40,
                                            CaFormatGoodbyeTailMarker});
  goodbye.Header.Size = kFormatHeaderSize + kFormatGoodbyeItemSize * (count + 1);
  QEL_TRY_ASSIGN(int64_t goodbye_bytes, encoder.Encode(goodbye));
  return total + goodbye_bytes;
}

}  // namespace

Result<int64_t> tar(const Context& ctx, FormatEncoder& encoder, fsBufReader& reader,
                    std::optional<File> node) {
  if (!node) {
    QEL_TRY_ASSIGN(node, reader.Next());
    if (!node) {
      return Fail("nothing to archive: the reader yielded no node");
    }
  }
  File& f = *node;
  if (ctx.Done()) {
    return Fail(Error::Interrupted());
  }
  if (!f.IsDir() && !f.IsRegular() && !f.IsSymlink() && !f.IsDevice()) {
    fmt::print(stderr, "skipping '{}' : unsupported node type\n", f.Name);
    return int64_t{0};
  }

  FormatEntry entry;
  entry.FeatureFlags = TarFeatureFlags;
  entry.Mode = f.Mode;
  entry.Flags = 0;
  entry.UID = f.Uid;
  entry.GID = f.Gid;
  entry.MTime = f.ModTime;
  QEL_TRY_ASSIGN(int64_t total, encoder.Encode(entry));

  // std::map keeps the names in ascending byte-wise order, the order the format requires.
  for (const auto& [name, value] : f.Xattrs) {
    FormatXAttr xattr;
    xattr.Header.Size = 18 + name.size() + value.size();
    xattr.NameAndValue.reserve(name.size() + 1 + value.size());
    xattr.NameAndValue.append(name);
    xattr.NameAndValue.push_back('\0');
    xattr.NameAndValue.append(value);
    QEL_TRY_ASSIGN(int64_t n, encoder.Encode(xattr));
    total += n;
  }

  if (f.IsDir()) {
    return TarDirectory(ctx, encoder, reader, f, total);
  }
  if (f.IsRegular()) {
    FormatPayload payload;
    payload.Header.Size = f.Size + kFormatHeaderSize;
    payload.Data = f.Data.get();
    auto written = encoder.Encode(payload);
    // Closed whether or not the copy succeeded: only one file is open at a time. The close also
    // reports a file that grew after its status was taken.
    auto closed = f.Close();
    QEL_TRY(written);
    QEL_TRY(closed);
    return total + *written;
  }
  if (f.IsSymlink()) {
    FormatSymlink symlink;
    symlink.Header.Size = 17 + f.LinkTarget.size();
    symlink.Target = f.LinkTarget;
    QEL_TRY_ASSIGN(int64_t n, encoder.Encode(symlink));
    return total + n;
  }
  FormatDevice device;
  device.Major = f.DevMajor;
  device.Minor = f.DevMinor;
  QEL_TRY_ASSIGN(int64_t n, encoder.Encode(device));
  return total + n;
}

Result<void> Tar(const Context& ctx, ByteSink& sink, FilesystemReader& reader) {
  fsBufReader buffered(reader);
  // Records are encoded in many small writes, and the sink is usually a pipe that hands every
  // write over to another thread: gathering them into large pieces saves thousands of hand-overs
  // per gigabyte. A piece larger than the chunker's buffer is taken in one wake-up of each side
  // per piece; half a megabyte cost five for every refill of that buffer.
  constexpr size_t kWriteSize = size_t{4} << 20;
  BufferedSink out(sink, kWriteSize);
  FormatEncoder encoder(out);
  auto encoded = tar(ctx, encoder, buffered, std::nullopt);
  // Passed on after a failure too: the sink then holds everything encoded before it, as it
  // would without the buffer.
  auto flushed = out.Flush();
  QEL_TRY(encoded);
  return flushed;
}

}  // namespace qel::castore
