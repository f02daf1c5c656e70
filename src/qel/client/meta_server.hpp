#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/client/options.hpp"
#include "qel/client/repo.hpp"
#include "qel/client/version.hpp"
#include "qel/config/config.hpp"

// The client of the metadata service: the catalogue of repositories and their versions.
//
// Every request goes to `location` + the endpoint path, carries `Authorization` (the options'
// "Authorization" text, only when non-empty) and the client's identification headers, is bounded
// by the client's timeout, is sent once (never retried) and is abandoned, failing with
// Interrupted, as soon as the client's context is cancelled. A reply body is at most 16 MiB.
// Queries are form-encoded with their keys in ascending order; request bodies are JSON objects with
// their members in a fixed order, their texts escaped by util::AppendJSONString (bytes that are not
// UTF-8 are sent as \ufffd).
//
// Errors of the exchange itself (transport, a status other than 200, the service's `msg`) are
// returned unchanged. A 200 reply that does not decode into the expected shape gives the
// operation's own message, listed at each operation. Reply members the records do not name are
// ignored, member names match without regard to case, and missing or null members leave their
// field empty or zero.
namespace qel::client {

class MetaServer {
 public:
  // Reserves a version identifier before anything of a push is uploaded.
  // PUT /new_repo_version_id {name, version, branch, system} -> data.id (not examined).
  // Decoding error: "invalid manifest for <name>@<version> in <branch>".
  Result<std::string> NewRepoVersionId(const std::string& name, const std::string& version,
                                       const std::string& branch, const std::string& system) const;

  // Commits a reserved version once its index is stored.
  // PUT /commit_repo_version {id, name, version, branch, system, build_time, git_hash,
  // description}; build_time is the current time in seconds, an empty hash is sent as
  // "(unknown)" and an empty description as "(none)". The reply body is not read.
  Result<void> CommitRepoVersion(const std::string& id, const std::string& name,
                                 const std::string& version, const std::string& branch,
                                 const std::string& gitHash, const std::string& system,
                                 const std::string& description) const;

  // GET /get_repo_version?branch&name&system&version -> one version, committed or not.
  // Decoding error: "invalid manifest for <name>@<version> in <branch>".
  Result<RepositoryVersion> GetRepoVersion(const std::string& name, const std::string& version,
                                           const std::string& branch,
                                           const std::string& system) const;

  // GET /list_repo_versions?branch&detail&limit&name&status=commited&system -> committed
  // versions, possibly none. Decoding error: "invalid versions for <name> in <branch>".
  Result<std::vector<Version>> ListRepoVersions(const std::string& name, const std::string& branch,
                                                const std::string& system, uint64_t n,
                                                bool detail) const;

  // GET /list_repos?business&detail&domain&limit&offset&project -> repositories, possibly
  // none. Decoding error: "invalid repos for <decoding error>".
  Result<std::vector<Repository>> ListRepos(const std::string& domain, const std::string& business,
                                            const std::string& project, uint64_t n, uint64_t offset,
                                            bool detail) const;

  // GET /get_repo?business&domain&name, where name carries the project alone.
  // Decoding error: "invalid repos for <decoding error>".
  Result<Repository> GetRepo(const std::string& domain, const std::string& business,
                             const std::string& project) const;

  // scheme://host[:port]/path of the metadata API, without user information, query or fragment.
  const std::string& location() const { return location_; }
  int64_t timeout() const { return timeout_; }

 private:
  friend Result<MetaServer> NewMetaServer(const Context& ctx, const config::Config& c,
                                          const ClientOptions& opt);
  MetaServer(Context ctx, std::string location, int64_t timeout, const ClientOptions& opt)
      : ctx_(std::move(ctx)), location_(std::move(location)), timeout_(timeout), opt_(&opt) {}

  Result<std::string> Get(std::string_view path,
                          std::vector<std::pair<std::string, std::string>> query) const;

  Context ctx_;
  std::string location_;
  int64_t timeout_ = 0;
  const ClientOptions* opt_;  // owned by the caller; must outlive this client
};

// A client of the metadata API at c.Meta(), with c.Timeout (the command's --timeout) as the
// timeout of every request, whose requests are abandoned when `ctx` is cancelled. `opt` is kept
// by reference and must outlive the client. Logs "new meta server with <location>, <timeout>"
// verbosely. Fails with "Unable to parse store location <text> : <reason>" (password masked)
// when the address does not parse.
Result<MetaServer> NewMetaServer(const Context& ctx, const config::Config& c,
                                 const ClientOptions& opt);

// The form encoding of a query (application/x-www-form-urlencoded): pairs sorted by key (a
// stable sort, so repeated keys keep their order), each key and value percent-encoded except
// for ASCII letters, digits and "-", "_", ".", "~", a blank written as "+", joined by "&".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> query);

}  // namespace qel::client
