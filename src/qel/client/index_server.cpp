#include "qel/client/index_server.hpp"

#include "qel/base/http/http.hpp"
#include "qel/castore/remote/remotehttpindex.hpp"

namespace qel::client {

Result<IndexServer> NewIndexServer(const Context& ctx, const config::Config& c,
                                   const std::string& token) {
  const std::string address = c.Index();
  auto u = castore::ParseURL(address);
  if (!u) {
    return Errorf("Unable to parse index location {} : {}", http::Redacted(address),
                  u.error().message());
  }
  // Every other option keeps its zero value: one attempt per request, the default time limit,
  // the system's trust store, chunks in compressed form.
  castore::StoreOptions opt;
  opt.HTTPAuth = token;
  opt.Ctx = ctx;
  return IndexServer(std::move(*u), std::move(opt));
}

Result<castore::Index> IndexServer::GetIndex(const std::string& repoId) {
  QEL_TRY_ASSIGN(auto store, castore::NewRemoteHTTPIndexStore(location_, opt_));
  auto idx = store->GetIndex(repoId);
  // Closing an HTTP store releases nothing that could fail in a way worth reporting over the
  // fetch's own outcome.
  (void)store->Close();
  if (!idx) {
    if (idx.error().kind() == ErrorKind::Interrupted) {
      return Fail(std::move(idx).error());
    }
    return Fail(std::move(idx).error().Wrap(http::Redacted(location_.String())));
  }
  return std::move(*idx);
}

Result<void> IndexServer::StoreIndex(const std::string& repoId, const castore::Index& idx) {
  // The HTTP index store always accepts writes, so the type alone guarantees it here.
  QEL_TRY_ASSIGN(auto store, castore::NewRemoteHTTPIndexStore(location_, opt_));
  auto stored = store->StoreIndex(repoId, idx);
  (void)store->Close();
  return stored;
}

}  // namespace qel::client
