#pragma once

#include <string>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/remote/store.hpp"
#include "qel/castore/remote/url.hpp"
#include "qel/config/config.hpp"

// The client of the index service: one index per version, named by the version identifier.
namespace qel::client {

class IndexServer {
 public:
  // The index stored under the version identifier `repoId` (a GET of location + repoId). Opens
  // a store for this call only. An error of opening the store (e.g. an address that is not
  // http or https) is returned unchanged; an error of the fetch or of decoding the index is
  // prefixed with the location (ending in "/", its password masked) and ": ", except
  // Interrupted. Blocks until done or until the client's context is cancelled.
  Result<castore::Index> GetIndex(const std::string& repoId);

  // Stores `idx` under `repoId` (a PUT of the encoded index), replacing what is there. Errors of
  // the store are returned unchanged. Blocks until done or until the client's context is
  // cancelled (Interrupted).
  Result<void> StoreIndex(const std::string& repoId, const castore::Index& idx);

  // The index service's base address. Opening a store gives its path a trailing "/".
  const castore::URL& location() const { return location_; }
  const castore::StoreOptions& options() const { return opt_; }

 private:
  friend Result<IndexServer> NewIndexServer(const Context& ctx, const config::Config& c,
                                            const std::string& token);
  IndexServer(castore::URL location, castore::StoreOptions opt)
      : location_(std::move(location)), opt_(std::move(opt)) {}

  castore::URL location_;
  castore::StoreOptions opt_;
};

// A client of c.Index() sending `token` (when non-empty) as Authorization. Index requests are
// made once (no retries) with the stores' default time limit, and abandoned when `ctx` is
// cancelled. Fails with "Unable to parse index location <text> : <reason>" (password masked).
Result<IndexServer> NewIndexServer(const Context& ctx, const config::Config& c,
                                   const std::string& token);

}  // namespace qel::client
