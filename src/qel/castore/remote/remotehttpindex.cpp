#include "qel/castore/remote/remotehttpindex.hpp"

#include <thread>
#include <utility>

#include "qel/base/concurrency/pipe.hpp"

namespace qel::castore {

namespace {

// Reads bytes held in memory; closing releases nothing.
class BytesReadCloser final : public ReadCloser {
 public:
  explicit BytesReadCloser(SharedBytes bytes) : bytes_(std::move(bytes)), src_(bytes_.span()) {}
  Result<size_t> Read(MutableByteSpan buf) override { return src_.Read(buf); }
  Result<void> Close() override { return {}; }

 private:
  SharedBytes bytes_;
  SpanSource src_;
};

// The streamed body of one index upload attempt: the reading end of a pipe that a writing thread
// fills with the index file. Destroying it closes the reading end, so a writer still blocked on
// an abandoned request fails at once, and then joins the writer.
class IndexBodySource final : public ByteSource {
 public:
  explicit IndexBodySource(const Index& idx) : pipe_(Pipe()) {
    writer_ = std::thread([&idx, w = std::move(pipe_.second)]() mutable {
      auto written = idx.WriteTo(w);
      if (written) {
        w.Close();
      } else {
        // The request was abandoned or the reader went away; the request reports its own error.
        w.CloseWithError(std::move(written).error());
      }
    });
  }
  IndexBodySource(const IndexBodySource&) = delete;
  IndexBodySource& operator=(const IndexBodySource&) = delete;
  ~IndexBodySource() override {
    (void)pipe_.first.Close();
    writer_.join();
  }

  Result<size_t> Read(MutableByteSpan buf) override { return pipe_.first.Read(buf); }

 private:
  std::pair<PipeReader, PipeWriter> pipe_;
  std::thread writer_;
};

}  // namespace

Result<std::unique_ptr<RemoteHTTPIndex>> NewRemoteHTTPIndexStore(URL& location,
                                                                 const StoreOptions& opt) {
  QEL_TRY_ASSIGN(auto base, NewRemoteHTTPStoreBase(location, opt));
  return std::make_unique<RemoteHTTPIndex>(std::move(base));
}

Result<std::unique_ptr<ReadCloser>> RemoteHTTPIndex::GetIndexReader(const std::string& name) {
  QEL_TRY_ASSIGN(SharedBytes body, base_->GetObject(name, kMaxIndexObjectSize));
  return std::unique_ptr<ReadCloser>(std::make_unique<BytesReadCloser>(std::move(body)));
}

Result<Index> RemoteHTTPIndex::GetIndex(const std::string& name) {
  QEL_TRY_ASSIGN(SharedBytes body, base_->GetObject(name, kMaxIndexObjectSize));
  SpanSource reader(body.span());
  return IndexFromReader(reader, body.size());
}

Result<void> RemoteHTTPIndex::StoreIndex(const std::string& name, const Index& idx) {
  return base_->StoreObject(name, [&idx]() -> Result<RequestBody> {
    RequestBody body;
    body.stream = std::make_unique<IndexBodySource>(idx);
    return body;
  });
}

}  // namespace qel::castore
