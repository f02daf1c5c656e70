// Feeds arbitrary bytes to the index reader. An index that reads must write again and read
// back to the same chunks; a difference or any sanitizer report is a finding.
#include <cstddef>
#include <cstdint>

#include "qel/base/core/io.hpp"
#include "qel/castore/format/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  using namespace qel::castore;
  SpanSource src(ByteSpan(data, size));
  auto idx = IndexFromReader(src);
  if (!idx) {
    return 0;
  }
  VectorSink sink;
  auto n = idx->WriteTo(sink);
  if (!n || static_cast<uint64_t>(*n) != sink.bytes().size() ||
      sink.bytes().size() != 104 + 40 * idx->Chunks.size()) {
    __builtin_trap();
  }
  SpanSource again(sink.bytes());
  auto back = IndexFromReader(again);
  if (!back || back->Chunks != idx->Chunks || back->Index.FeatureFlags != idx->Index.FeatureFlags ||
      back->Index.ChunkSizeMax != idx->Index.ChunkSizeMax || back->Length() != idx->Length()) {
    __builtin_trap();
  }
  return 0;
}
