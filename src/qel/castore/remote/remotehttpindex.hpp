#pragma once

#include <memory>
#include <string>

#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/remote/remotehttp.hpp"
#include "qel/castore/remote/store.hpp"
#include "qel/castore/remote/url.hpp"

namespace qel::castore {

// The index store of an HTTP index service: each index is the object named by the caller, in
// the index file format. Safe for concurrent use.
class RemoteHTTPIndex final : public IndexWriteStore {
 public:
  explicit RemoteHTTPIndex(std::shared_ptr<RemoteHTTPBase> base) : base_(std::move(base)) {}

  Result<void> Close() override { return base_->Close(); }
  // GET of the object (at most kMaxIndexObjectSize bytes), then IndexFromReader; either's error
  // unchanged.
  Result<Index> GetIndex(const std::string& name) override;
  // GET of the object (at most kMaxIndexObjectSize bytes); the bytes are held in memory and
  // closing the source does nothing.
  Result<std::unique_ptr<ReadCloser>> GetIndexReader(const std::string& name) override;
  // PUT of the index file. Each attempt writes the file on its own thread into a pipe whose other
  // end is the request body, so the body is streamed with no declared length and is never built
  // in memory. That thread ends with the attempt.
  Result<void> StoreIndex(const std::string& name, const Index& idx) override;
  std::string String() const override { return base_->String(); }

  RemoteHTTPBase& base() const { return *base_; }

 private:
  std::shared_ptr<RemoteHTTPBase> base_;
};

// An index store on `location` (see NewRemoteHTTPStoreBase for the errors).
Result<std::unique_ptr<RemoteHTTPIndex>> NewRemoteHTTPIndexStore(URL& location,
                                                                 const StoreOptions& opt);

}  // namespace qel::castore
