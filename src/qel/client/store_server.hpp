#pragma once

#include <memory>
#include <string>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/remote/store.hpp"
#include "qel/castore/remote/url.hpp"
#include "qel/config/config.hpp"

// The client of the chunk service: one chunk store per repository.
namespace qel::client {

class StoreServer {
 public:
  // Opens the repository's chunk store, usable for reading and writing. The caller owns it and
  // closes it when its transfer is over, on every way out. Fails with the store's error (e.g.
  // an address that is not http or https). The store is safe for concurrent use.
  Result<std::unique_ptr<castore::WriteStore>> GetStore();

  // c.Chunk() + "/" + the repository name. Opening a store gives its path a trailing "/".
  const castore::URL& location() const { return location_; }
  const castore::StoreOptions& options() const { return opt_; }

 private:
  friend Result<StoreServer> NewStoreServer(const Context& ctx, const config::Config& c,
                                            const std::string& name, const std::string& token);
  StoreServer(castore::URL location, castore::StoreOptions opt)
      : location_(std::move(location)), opt_(std::move(opt)) {}

  castore::URL location_;
  castore::StoreOptions opt_;
};

// A client of the chunk store c.Chunk() + "/" + `name` (the repository name as the user gave
// it; names hold only letters, digits, "-", "_" and ".", so no escaping is needed), sending
// `token` (when non-empty) as Authorization. Chunk requests are tried up to three times in all,
// without pause, on transport failures and 5xx replies; they are abandoned, and not tried again,
// once `ctx` is cancelled. Fails with "Unable to parse store location <text> : <reason>"
// (password masked).
Result<StoreServer> NewStoreServer(const Context& ctx, const config::Config& c,
                                   const std::string& name, const std::string& token);

// Closes a store when it goes out of scope, whichever way the transfer using it ends. Closing
// only releases connections and nothing written depends on it, so its result is not reported.
struct StoreCloser {
  castore::Store& store;
  ~StoreCloser() { (void)store.Close(); }
};

}  // namespace qel::client
