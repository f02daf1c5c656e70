/*
 * Holds steps that commands share: checks, option binding, printed references and the opening of a
 * version's data. A download uses them in a fixed order: the name is checked before a request is
 * made, CheckCommitted judges the record the metadata service returned, and only then does
 * OpenVersionSource fetch the index and open the chunk store. The option helpers bind variables of
 * the caller, which must outlive the parser.
 */
#include "qel/cmd/common.hpp"

#include <CLI/CLI.hpp>

#include "qel/client/index_server.hpp"
#include "qel/client/store_server.hpp"
#include "qel/log/logger.hpp"
#include "qel/util/util.hpp"

namespace qel::cmd {

Result<void> CheckRepoName(const std::string& name) {
  if (!util::VerifyDomainBusinessProject(name)) {
    return Fail("invalid <domain>.<biz>.<project> pattern");
  }
  return {};
}

client::ClientOptions AuthorizedOptions(const std::string& token) {
  client::ClientOptions options = client::NewClientOptions();
  options.AddString("Authorization", token);
  return options;
}

Result<void> CheckCommitted(const client::RepositoryVersion& rv, const std::string& name,
                            const std::string& version, const std::string& branch) {
  if (!rv.IsCommited()) {
    // Repeats the request, not the record: for a clone of x.y.z without a version the text reads
    // "x.y.z:@prod is not commited".
    return Errorf("{}:{}@{} is not commited", name, version, branch);
  }
  return {};
}

bool ReportCached(std::string_view verb, const manifest::Manifest& local,
                  const client::RepositoryVersion& remote) {
  // Logged before comparing, so a mismatch also shows which of the three values differs.
  log::Verbose("{} {}={},{}={},{}={}", verb, local.Version, remote.Version, local.Branch,
               remote.Branch, local.System, remote.System);
  if (local.Version == remote.Version && local.Branch == remote.Branch &&
      local.System == remote.System) {
    log::Info("{}:{}@{} (cached)", local.Name, local.Version, local.Branch);
    return true;
  }
  return false;
}

Result<void> PrintManifestRef(const std::string& local_path) {
  // Reads the manifest back from disk, so it must have been stored first; a load error is returned
  // and nothing is printed.
  QEL_TRY_ASSIGN(manifest::Manifest m, manifest::LoadManifest(local_path));
  log::Info("{}:{}@{}", m.Name, m.Version, m.Branch);
  return {};
}

// TakeLast lets the last of several uses win instead of being an error: "-b uat -b dev" leaves
// "dev". The listed branches are help text only; no check is attached here.
void AddBranchOption(CLI::App& app, std::string& branch) {
  app.add_option("-b,--branch", branch, "use specific branch <prod|pre|uat|dev>")
      ->type_name("string")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void AddCountOption(CLI::App& app, int64_t& count, const std::string& help) {
  app.add_option("-n,--count", count, help)
      ->type_name("int")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

uint64_t CountLimit(int64_t count) {
  // The sign is tested before the cast, since -1 would become 18446744073709551615; 0 and -3 give
  // 5, while 20 stays 20.
  return static_cast<uint64_t>(count > 0 ? count : kDefaultCount);
}

void AddParallelOption(CLI::App& app, int& parallel) {
  app.add_option("-p,--parallel", parallel, "use parallel download")
      ->type_name("int")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void AddNoSeedOption(CLI::App& app, bool& no_seed) {
  app.add_flag("--no-seed", no_seed,
               "download every chunk instead of taking those the directory already holds");
}

void AddSystemOption(CLI::App& app, std::string& system, bool accepts_any) {
  // accepts_any changes only the help text: the parser takes whatever string is given, so
  // unsuitable values must be refused by the code that uses them.
  const std::string choices = accepts_any ? "linux.amd64|linux.arm64|darwin.amd64|darwin.arm64|"
                                            "windows.amd64|current|any"
                                          : "linux.amd64|linux.arm64|darwin.amd64|darwin.arm64|"
                                            "windows.amd64|current";
  app.add_option("--system", system,
                 "sepecify system <" + choices + ">, current mean use current host system")
      ->type_name("string")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

Result<versionSource> OpenVersionSource(const Context& ctx, const config::Config& config,
                                        const std::string& name, const std::string& token,
                                        const std::string& version_id) {
  QEL_TRY_ASSIGN(client::IndexServer index_server, client::NewIndexServer(ctx, config, token));
  // The index comes first, so that a failure there returns before a chunk store is opened.
  QEL_TRY_ASSIGN(castore::Index index, index_server.GetIndex(version_id));
  QEL_TRY_ASSIGN(client::StoreServer store_server,
                 client::NewStoreServer(ctx, config, name, token));
  QEL_TRY_ASSIGN(std::unique_ptr<castore::WriteStore> store, store_server.GetStore());
  return versionSource(std::move(index), std::move(store));
}

}  // namespace qel::cmd
