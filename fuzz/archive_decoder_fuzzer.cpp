// Feeds arbitrary bytes to the archive decoder and, separately, to the record decoder, reading
// some payloads and skipping others so both paths run. Any crash, leak, hang or sanitizer
// report is a finding; decoding errors are expected.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "qel/base/core/io.hpp"
#include "qel/castore/format/archive.hpp"
#include "qel/castore/format/reader.hpp"
#include "qel/castore/format/writer.hpp"

namespace {

using namespace qel;
using namespace qel::castore;

void DecodeNodes(ByteSpan input) {
  SpanSource src(input);
  ArchiveDecoder dec(src);
  Bytes buf(1000);
  for (size_t i = 0;; ++i) {
    auto node = dec.Next();
    if (!node || !*node) {
      return;
    }
    if (auto* f = std::get_if<NodeFile>(&**node)) {
      // Every other file is read to its end; the others are left for the decoder to skip.
      if (i % 2 == 0) {
        uint64_t total = 0;
        for (;;) {
          auto n = f->Data->Read(buf);
          if (!n || *n == 0) {
            break;
          }
          total += *n;
        }
        if (total > f->Size) {
          __builtin_trap();  // a payload view must never yield more than its size
        }
      }
    }
  }
}

void DecodeRecords(ByteSpan input) {
  SpanSource src(input);
  FormatDecoder dec(src);
  for (;;) {
    auto rec = dec.Next();
    if (!rec || !*rec) {
      return;
    }
    if (std::holds_alternative<FormatPayload>(**rec)) {
      continue;  // re-encoding would consume the payload's view
    }
    // Whatever decodes must encode again without failing.
    VectorSink sink;
    FormatEncoder enc(sink);
    if (!enc.Encode(**rec)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan input(data, size);
  DecodeNodes(input);
  DecodeRecords(input);
  return 0;
}
