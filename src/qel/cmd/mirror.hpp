#pragma once

#include <string>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/client/meta_server.hpp"
#include "qel/client/version.hpp"
#include "qel/config/config.hpp"
#include "qel/manifest/manifest.hpp"

namespace CLI {
class App;
}

// Mirror mode of pull and reset: after the version is in place, whatever the directory holds
// beyond it is removed.
namespace qel::cmd {

struct mirrorOptions {
  bool remove = false;  // --delete
  bool dryRun = false;  // --dry-run
};

// Binds --delete and --dry-run of `app` to `options`, which must outlive the parser.
void AddMirrorOptions(CLI::App& app, mirrorOptions& options);

// Refuses --dry-run without --delete, which would otherwise download for real what the user
// meant to try: "--dry-run is meaningful only with --delete".
Result<void> CheckMirrorOptions(const mirrorOptions& options);

// Where a version's entries come from and where they are compared.
struct mirrorTarget {
  std::string token;      // for the index and chunk services
  std::string name;       // repository name
  std::string localPath;  // the directory, relative to the working directory or absolute
  int parallel = 10;      // chunk fetchers when the version's archive must be read
  bool quiet = false;     // no progress bar while reading it
};

// Removes every entry of the directory that `version` lacks (never the directory's `.qel`), or,
// with `dry_run`, prints "would remove <path>" for each and changes nothing. A directory the
// version lacks is removed (and listed) as a whole.
//
// The version's entries come from the directory's entry record when it was written for the
// version its manifest names and that is `version`; otherwise the version's archive is read from
// the chunk service (every chunk is fetched; a verbose line says so). Removed paths are named on
// the verbose log ("removed <path>"). Errors: the index and chunk services', the archive's, walking
// the directory, "remove <path>: <reason>".
Result<void> MirrorVersion(const Context& ctx, const config::Config& config,
                           const mirrorTarget& target, const client::RepositoryVersion& version,
                           bool dry_run);

// --dry-run: MirrorVersion with `dry_run` for `remote`, the version pull or reset would bring;
// the directory (whose manifest is `local`) is left as it is and nothing is downloaded into it.
// A version other than the one held must be committed: "<name>:<version>@<branch> is not
// commited".
Result<void> DryRunMirror(const Context& ctx, const config::Config& config,
                          const mirrorTarget& target, const manifest::Manifest& local,
                          const client::RepositoryVersion& remote);

// MirrorVersion after a download: for the version the directory's manifest now names, which is
// `asked` unless a newer one was committed in between (then `meta` is asked for that one).
Result<void> MirrorFetched(const Context& ctx, const config::Config& config,
                           const mirrorTarget& target, client::MetaServer& meta,
                           const client::RepositoryVersion& asked);

}  // namespace qel::cmd
