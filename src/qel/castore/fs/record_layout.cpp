/*
 * Rebuilds, from a list of recorded entries, which bytes of an archive stream can be known without
 * reading files, and uses that to check a record. The RecordedLayout constructor goes through the
 * entries in stream order, keeps a stack of open directories and appends runs; CloseDir adds a
 * directory's goodbye table once the walk leaves it. Known runs point into the shared byte string
 * bytes_. CheckRecord checks the names first, then builds a layout and compares its end and its
 * bytes with the chunks.
 */
#include "qel/castore/fs/record_layout.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "qel/base/core/endian.hpp"
#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/format.hpp"
#include "qel/castore/format/sip.hpp"
#include "qel/castore/format/writer.hpp"

namespace qel::castore {

namespace {

constexpr uint64_t kNowhere = ~uint64_t{0};

// The slash test keeps siblings apart: "a/bc" is not below "a/b", since the character after the
// prefix is 'c'. A name is not below itself, except that "." takes everything.
bool IsBelow(const std::string& name, const std::string& dir) {
  return dir == "." ||
         (name.size() > dir.size() && name.starts_with(dir) && name[dir.size()] == '/');
}

// The records an entry's encoding starts with, up to its payload's contents: as the archiver
// writes them.
std::string Metadata(const RecordedEntry& e) {
  VectorSink sink;
  FormatEncoder enc(sink);
  if (e.Name != ".") {
    FormatFilename name;
    name.Name = BaseName(e.Name);
    name.Header.Size = 17 + name.Name.size();
    (void)enc.Encode(name);
  }
  FormatEntry entry;
  entry.FeatureFlags = TarFeatureFlags;
  entry.Mode = e.Mode;
  entry.UID = e.UID;
  entry.GID = e.GID;
  entry.MTime = e.MTime;
  (void)enc.Encode(entry);
  if (e.Xattrs) {
    for (const auto& [name, value] : *e.Xattrs) {
      FormatXAttr x;
      // One more than the 17 used for names, for the zero byte between name and value: a 6-byte
      // name and a 3-byte value give 27.
      x.Header.Size = 18 + name.size() + value.size();
      x.NameAndValue = name + std::string(1, '\0') + value;
      (void)enc.Encode(x);
    }
  }
  if (e.IsFile) {
    uint8_t header[16];
    // The size field counts the contents, though only the header is added here; the constructor
    // gives the contents a run of their own.
    PutU64LE(header, e.Size + kFormatHeaderSize);
    PutU64LE(header + 8, CaFormatPayload);
    (void)sink.Write(ByteSpan(header, sizeof header));
  } else if (e.Mode.IsSymlink()) {
    FormatSymlink link;
    link.Target = e.Target;
    link.Header.Size = 17 + e.Target.size();
    (void)enc.Encode(link);
  } else if (e.Mode.IsDevice()) {
    FormatDevice dev;
    dev.Major = e.Major;
    dev.Minor = e.Minor;
    (void)enc.Encode(dev);
  }
  Bytes out = sink.Take();
  return std::string(out.begin(), out.end());
}

// A relative name as the decoder yields one below the root: elements that are neither empty,
// "." nor "..", without a zero byte.
bool SafeName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  size_t pos = 0;
  // The <= lets a trailing slash fail: for "a/" the second pass starts at 2, the name's length,
  // and finds an empty element.
  while (pos <= name.size()) {
    const size_t slash = std::min(name.find('/', pos), name.size());
    const std::string_view element = name.substr(pos, slash - pos);
    if (element.empty() || element == "." || element == ".." ||
        element.find('\0') != std::string_view::npos) {
      return false;
    }
    pos = slash + 1;
  }
  return true;
}

}  // namespace

// A directory whose contents are being laid out.
struct RecordedLayout::Open {
  std::string name;
  uint64_t entry_start = 0;  // of the directory's own entry record
  // Item offsets hold absolute stream positions until CloseDir turns them into distances.
  std::vector<FormatGoodbyeItem> items;
};

RecordedLayout::RecordedLayout(const std::vector<RecordedEntry>& record) {
  std::vector<Open> open;
  uint64_t pos = 0;
  for (size_t i = 0; i < record.size(); ++i) {
    const RecordedEntry& e = record[i];
    const std::string parent = e.Name == "." ? "" : DirName(e.Name);
    // Directories the walk has left end here, each with its goodbye table.
    while (!open.empty() && (e.Name == "." || !IsBelow(e.Name, open.back().name))) {
      pos = CloseDir(open, pos);
    }
    // The innermost open directory must be the exact parent: "a/b/c" straight after directory "a"
    // is refused, as is a first entry other than ".".
    if ((e.Name == "." && i != 0) ||
        (e.Name != "." && (open.empty() || open.back().name != parent))) {
      // An entry outside the directory the walk is in: the record is not a walk of one tree.
      UnknownRecords(pos, kNowhere - pos);
      return;
    }
    if (e.Offset < pos || e.End < e.Offset) {
      UnknownRecords(pos, kNowhere - pos);
      return;
    }
    if (e.Offset != pos) {
      // Records the extraction skipped (a node it does not create, an owner name): their bytes
      // are not known, and neither is the goodbye table that counts them.
      UnknownRecords(pos, e.Offset - pos);
      pos = e.Offset;
    }
    const uint64_t name_size = e.Name == "." ? 0 : 17 + BaseName(e.Name).size();
    const std::string meta = Metadata(e);
    const uint64_t own = meta.size() + (e.IsFile ? e.Size : 0);
    // The recorded span must match the recomputed length, or the bytes cannot be placed: 80 bytes
    // of metadata and 100 of contents need a span of 180.
    if (e.End - e.Offset != own) {
      UnknownRecords(pos, e.End - pos);
    } else {
      Known(pos, meta);
      if (e.IsFile && e.Size > 0) {
        runs_.push_back(Run{pos + meta.size(), e.Size, Run::Kind::kContents, 0, i});
      }
    }
    if (!open.empty()) {
      const std::string base = BaseName(e.Name);
      open.back().items.push_back(FormatGoodbyeItem{
          pos, 0, SipHash(ByteSpan(reinterpret_cast<const uint8_t*>(base.data()), base.size()))});
    }
    pos = e.End;
    if (e.Mode.IsDir() && !e.IsFile) {
      // The directory's item stays at size 0 until CloseDir knows where its table ends. The start
      // skips the filename record, as the tail item is measured from the entry record.
      open.push_back(Open{e.Name, e.Offset + name_size, {}});
    } else if (!open.empty()) {
      open.back().items.back().Size = pos - open.back().items.back().Offset;
    }
  }
  while (!open.empty()) {
    pos = CloseDir(open, pos);
  }
  end_ = pos;
}

uint64_t RecordedLayout::CloseDir(std::vector<Open>& open, uint64_t pos) {
  // Popped first, so that open.back() below is the parent.
  Open dir = std::move(open.back());
  open.pop_back();
  for (auto& item : dir.items) {
    // A child at 200 with the table at 500 gets 300, the distance back from the table's start.
    item.Offset = pos - item.Offset;
  }
  FormatGoodbye goodbye;
  goodbye.Items = makeGoodbyeBST(dir.items);
  const uint64_t count = goodbye.Items.size();
  // Added after the tree ordering so the tail stays last; count was read before it, hence the
  // count + 1 below.
  goodbye.Items.push_back(FormatGoodbyeItem{
      pos - dir.entry_start, kFormatGoodbyeItemSize * count + 40, CaFormatGoodbyeTailMarker});
  goodbye.Header.Size = kFormatHeaderSize + kFormatGoodbyeItemSize * (count + 1);
  VectorSink sink;
  FormatEncoder enc(sink);
  (void)enc.Encode(goodbye);
  Bytes out = sink.Take();
  Known(pos, std::string(out.begin(), out.end()));
  const uint64_t end = pos + out.size();
  // The directory is a child of the one now innermost: its item spans all of it.
  if (!open.empty() && !open.back().items.empty()) {
    FormatGoodbyeItem& item = open.back().items.back();
    // The parent's offsets are still absolute here, so the difference is the child's whole span.
    item.Size = end - item.Offset;
  }
  return end;
}

void RecordedLayout::Known(uint64_t at, const std::string& b) {
  if (b.empty()) {
    return;
  }
  runs_.push_back(Run{at, b.size(), Run::Kind::kKnown, bytes_.size(), 0});
  bytes_.append(b);
}

void RecordedLayout::UnknownRecords(uint64_t at, uint64_t size) {
  complete_ = false;
  end_ = kNowhere;
  if (size > 0) {
    runs_.push_back(Run{at, size, Run::Kind::kUnknown, 0, 0});
  }
}

Result<void> CheckRecord(const DownloadRecord& record, const Index* index) {
  return CheckRecord(record.Entries, record.Chunks, record.Metadata, index);
}

Result<void> CheckRecord(const std::vector<RecordedEntry>& entries,
                         const std::vector<IndexChunk>& chunks,
                         const std::optional<ChunkID>& metadata, const Index* index) {
  if (chunks.empty()) {
    return Fail("it lists no chunks");
  }
  // A null index skips this comparison; chunk starts are not compared.
  if (index != nullptr) {
    const auto same = [](const IndexChunk& a, const IndexChunk& b) {
      return a.ID == b.ID && a.Size == b.Size;
    };
    if (!std::ranges::equal(chunks, index->Chunks, same)) {
      return Fail("its chunk list is not the version's index");
    }
  }
  std::unordered_set<std::string_view> names;
  names.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].Name;
    const bool placed = i == 0 ? name == "." : SafeName(name);
    // SafeName refuses ".", so the root can only come first; a repeated name fails the insert.
    if (!placed || !names.insert(name).second) {
      return Fail("its entries are not the nodes of one tree");
    }
  }
  const RecordedLayout layout(entries);
  const uint64_t length = chunks.back().Start + chunks.back().Size;
  if (entries.empty() || !layout.complete() || layout.end() != length) {
    return Fail("its entries do not lay out the stream of its chunks");
  }
  const std::string& own = layout.bytes();
  const auto own_bytes = [&](uint64_t offset, uint64_t size) {
    return ByteSpan(reinterpret_cast<const uint8_t*>(own.data()) + offset,
                    static_cast<size_t>(size));
  };
  if (metadata && Digest.Sum(own_bytes(0, own.size())) != *metadata) {
    return Fail("its entries do not hash to its chunks");
  }
  // The chunks that hold nothing but the layout's own bytes can be checked without the files.
  const auto& runs = layout.runs();
  std::string piece;
  for (const IndexChunk& c : chunks) {
    const uint64_t end = c.Start + c.Size;
    // Needs runs in rising stream order, as the constructor appends them; finds the first run that
    // ends past the chunk's start.
    auto it = std::partition_point(runs.begin(), runs.end(), [&](const RecordedLayout::Run& r) {
      return r.start + r.size <= c.Start;
    });
    piece.clear();
    bool own_only = true;
    for (; it != runs.end() && it->start < end; ++it) {
      if (it->kind != RecordedLayout::Run::Kind::kKnown) {
        own_only = false;
        break;
      }
      const uint64_t from = std::max(c.Start, it->start);
      const uint64_t to = std::min(end, it->start + it->size);
      // A chunk from 100 to 200 and a run from 50 to 130 with offset 10 yield 30 bytes from own at
      // 60.
      piece.append(own, static_cast<size_t>(it->offset + (from - it->start)),
                   static_cast<size_t>(to - from));
    }
    if (!own_only || piece.size() != c.Size) {
      // Chunks that touch file contents are skipped, not refused, so success says nothing about
      // the files themselves.
      continue;
    }
    const ByteSpan bytes(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    if (Digest.Sum(bytes) != c.ID) {
      return Fail("its entries do not hash to its chunks");
    }
  }
  return {};
}

}  // namespace qel::castore
