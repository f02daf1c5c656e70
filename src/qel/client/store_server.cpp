#include "qel/client/store_server.hpp"

#include "qel/base/http/http.hpp"
#include "qel/castore/remote/remotehttp.hpp"

namespace qel::client {

Result<StoreServer> NewStoreServer(const Context& ctx, const config::Config& c,
                                   const std::string& name, const std::string& token) {
  const std::string address = c.Chunk() + "/" + name;
  auto u = castore::ParseURL(address);
  if (!u) {
    return Errorf("Unable to parse store location {} : {}", http::Redacted(address),
                  u.error().message());
  }
  castore::StoreOptions opt;
  opt.HTTPAuth = token;
  opt.Ctx = ctx;
  // Chunk requests are idempotent (content-addressed), so a failed attempt may be repeated.
  opt.ErrorRetry = 3;
  return StoreServer(std::move(*u), std::move(opt));
}

Result<std::unique_ptr<castore::WriteStore>> StoreServer::GetStore() {
  // The HTTP chunk store always accepts writes, so the type alone guarantees it here.
  QEL_TRY_ASSIGN(auto store, castore::NewRemoteHTTPStore(location_, opt_));
  return std::unique_ptr<castore::WriteStore>(std::move(store));
}

}  // namespace qel::client
