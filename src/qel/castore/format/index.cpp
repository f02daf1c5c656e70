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

Result<Index> IndexFromReader(ByteSource& r) {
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

  auto second = decoder.Next();
  if (!second) {
    return Fail(std::move(second).error().Wrap("reading chunk table"));
  }
  const FormatTable* table = *second ? std::get_if<FormatTable>(&**second) : nullptr;
  if (table == nullptr) {
    return Fail("index table not found in input");
  }

  Index index;
  index.Index = *header;
  index.Chunks.reserve(table->Items.size());
  uint64_t start = 0;
  for (const FormatTableItem& item : table->Items) {
    // Unsigned arithmetic: an offset that goes backwards becomes a huge size and fails here.
    uint64_t size = item.Offset - start;
    if (size > header->ChunkSizeMax) {
      return Errorf("chunk size {} is larger than maximum {}", size, header->ChunkSizeMax);
    }
    index.Chunks.push_back(IndexChunk{item.Chunk, start, size});
    start = item.Offset;
  }
  return index;
}

}  // namespace qel::castore
