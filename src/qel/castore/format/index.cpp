#include "qel/castore/format/index.hpp"

#include <optional>

#include "qel/castore/format/reader.hpp"
#include "qel/castore/format/writer.hpp"

namespace qel::castore {

namespace {

constexpr size_t kIndexBufferSize = 4096;

}  // namespace

Result<int64_t> Index::WriteTo(ByteSink& w) const {
  std::optional<BufferedSink> own;
  BufferedSink* buffered = dynamic_cast<BufferedSink*>(&w);
  if (buffered == nullptr || buffered->capacity() < kIndexBufferSize) {
    buffered = &own.emplace(w, kIndexBufferSize);
  }
  FormatEncoder encoder(*buffered);

  FormatIndex header = Index;
  header.Header = FormatHeader{kFormatIndexSize, CaFormatIndex};
  QEL_TRY_ASSIGN(int64_t n, encoder.Encode(header));

  FormatTable table;
  table.Items.reserve(Chunks.size());
  uint64_t offset = 0;
  for (const IndexChunk& c : Chunks) {
    offset += c.Size;
    table.Items.push_back(FormatTableItem{offset, c.ID});
  }
  auto written = encoder.Encode(table);
  auto flushed = buffered->Flush();
  if (!written) {
    return std::unexpected(std::move(written).error());
  }
  if (!flushed) {
    return std::unexpected(std::move(flushed).error());
  }
  return n + *written;
}

uint64_t Index::Length() const {
  if (Chunks.empty()) {
    return 0;
  }
  return Chunks.back().Start + Chunks.back().Size;
}

Result<Index> IndexFromReader(ByteSource& r, uint64_t length) {
  FormatDecoder decoder(r);  // buffers its input itself

  auto first = decoder.Next();
  if (!first) {
    return Fail(std::move(first).error().Wrap("reading index"));
  }
  const FormatIndex* header = *first ? std::get_if<FormatIndex>(&**first) : nullptr;
  if (header == nullptr) {
    return Fail("input is not an index file");
  }
  if ((header->FeatureFlags & CaFormatSHA512256) == 0) {
    return Fail("index file uses SHA256");
  }

  Index index;
  index.Index = *header;
  // The header, the table's own header and its tail take 104 bytes; each chunk 40.
  if (length > 104) {
    index.Chunks.reserve(static_cast<size_t>((length - 104) / 40));
  }
  // The chunks are taken as the table is read: its items are never held besides them. A size
  // too large is reported only once the table has been read whole, as a table read first and
  // checked after would report it.
  std::optional<Error> too_large;
  uint64_t start = 0;
  const uint64_t max = header->ChunkSizeMax;
  decoder.StreamTableItems([&](const FormatTableItem& item) -> Result<void> {
    if (too_large) {
      return {};
    }
    // Unsigned arithmetic: an offset that goes backwards becomes a huge size and fails here.
    const uint64_t size = item.Offset - start;
    if (size > max) {
      too_large = Error(fmt::format("chunk size {} is larger than maximum {}", size, max));
      return {};
    }
    index.Chunks.push_back(IndexChunk{item.Chunk, start, size});
    start = item.Offset;
    return {};
  });

  auto second = decoder.Next();
  if (!second) {
    return Fail(std::move(second).error().Wrap("reading chunk table"));
  }
  const FormatTable* table = *second ? std::get_if<FormatTable>(&**second) : nullptr;
  if (table == nullptr) {
    return Fail("index table not found in input");
  }
  if (too_large) {
    return Fail(std::move(*too_large));
  }
  return index;
}

}  // namespace qel::castore
