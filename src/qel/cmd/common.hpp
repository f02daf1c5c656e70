#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/remote/store.hpp"
#include "qel/client/options.hpp"
#include "qel/client/version.hpp"
#include "qel/config/config.hpp"
#include "qel/log/logger.hpp"
#include "qel/manifest/manifest.hpp"

namespace CLI {
class App;
}

// Steps that several commands take in exactly the same way.
namespace qel::cmd {

// Refuses a name that is not <domain>.<biz>.<project> (parts may be empty):
// "invalid <domain>.<biz>.<project> pattern".
Result<void> CheckRepoName(const std::string& name);

// Options for the service clients that send `token` as the Authorization header. A client keeps
// a reference to them: they must outlive it.
client::ClientOptions AuthorizedOptions(const std::string& token);

// Refuses a version that is only reserved, whose index may be missing or half uploaded:
// "<name>:<version>@<branch> is not commited", naming the version as it was asked for.
Result<void> CheckCommitted(const client::RepositoryVersion& rv, const std::string& name,
                            const std::string& version, const std::string& branch);

// Whether the directory described by `local` already holds `remote` (same version, branch and
// system); prints the comparison as a verbose line led by `verb`, and "<name>:<version>@<branch>
// (cached)" when it does. The status is not looked at: what the directory holds was committed
// when it was fetched.
bool ReportCached(std::string_view verb, const manifest::Manifest& local,
                  const client::RepositoryVersion& remote);

// Prints "<name>:<version>@<branch>" of the manifest stored in `local_path`.
Result<void> PrintManifestRef(const std::string& local_path);

// Binds -b,--branch to `branch`, whose current value is shown as the default.
void AddBranchOption(CLI::App& app, std::string& branch);

// How many entries list and search ask for when --count is not positive. Their long help's
// "default N = 10" is historical.
inline constexpr int64_t kDefaultCount = 5;

// Binds -n,--count to `count`, described as `help`, whose current value is shown as the default.
void AddCountOption(CLI::App& app, int64_t& count, const std::string& help);

// The number of entries a listing asks for: `count`, or kDefaultCount when it is not positive.
uint64_t CountLimit(int64_t count);

// Prints a listing: each item's text form and an empty line with `detail`, otherwise the short
// name `name(item)`; "(none)" when there are no items.
template <class T, class Name>
void PrintListing(const std::vector<T>& items, bool detail, Name name) {
  for (const T& item : items) {
    if (detail) {
      log::Info("{}\n", item.String());
    } else {
      log::Info("{}", name(item));
    }
  }
  if (items.empty()) {
    log::Info("(none)");
  }
}

// Binds -p,--parallel to `parallel`, whose current value is shown as the default.
void AddParallelOption(CLI::App& app, int& parallel);
// --no-seed (flag, no short form): every chunk comes from the chunk service.
void AddNoSeedOption(CLI::App& app, bool& no_seed);

// Binds --system to `system`; `accepts_any` adds "any" to the choices named in the help.
void AddSystemOption(CLI::App& app, std::string& system, bool accepts_any = false);

// What reading a committed version takes: its index and an open chunk store of its repository.
// The store is closed when this is destroyed, whichever way the transfer using it ends; closing
// only releases connections, so its result is not reported.
struct versionSource {
  castore::Index index;
  std::unique_ptr<castore::WriteStore> store;

  versionSource(castore::Index i, std::unique_ptr<castore::WriteStore> s)
      : index(std::move(i)), store(std::move(s)) {}
  versionSource(versionSource&&) noexcept = default;
  versionSource& operator=(versionSource&&) = delete;
  ~versionSource() {
    if (store) {
      (void)store->Close();
    }
  }
};

// Fetches the index `version_id` from the index service, then opens the chunk store of the
// repository `name`, both sending `token`; fails with the first of their errors, in that order.
Result<versionSource> OpenVersionSource(const Context& ctx, const config::Config& config,
                                        const std::string& name, const std::string& token,
                                        const std::string& version_id);

}  // namespace qel::cmd
