/*
 * Prints the latest versions of one repository on a branch, as a listing or as a JSON document.
 * NewListCommand binds the flags to an options object shared with the run callback; runList then
 * checks the name, settles the system, makes one request to the metadata service and prints the
 * answer.
 */
#include "qel/cmd/list.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel/client/meta_server.hpp"
#include "qel/cmd/common.hpp"
#include "qel/cmd/default_options.hpp"
#include "qel/cmd/json_output.hpp"
#include "qel/config/config.hpp"
#include "qel/log/logger.hpp"
#include "qel/util/util.hpp"

namespace qel::cmd {
namespace {

struct listOptions {
  cmdDefaultOptions defaults;
  int64_t count = kDefaultCount;
  bool detail = false;
  std::string branch = "prod";
  std::string system = "current";
  bool json = false;
};

Result<void> runList(const Context& ctx, const listOptions& options, const config::Config& config,
                     const std::vector<std::string>& args) {
  const std::string& name = args[0];
  QEL_TRY(CheckRepoName(name));
  // "any" asks for every system and is passed on as it is; only this exact spelling.
  std::string system = options.system;
  if (system != "any") {
    // Assigns to the variable declared above instead of declaring one inside the block, so the
    // resolved value reaches the request below.
    QEL_TRY_ASSIGN(system, util::TryGetSystem(options.system));
  }
  log::Verbose("Use system: {}", system);

  const client::ClientOptions client_options =
      AuthorizedOptions(options.defaults.EffectiveToken(config));
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(ctx, config, client_options));
  // `detail` goes to the service here and to the printed listing below. The JSON form has the same
  // keys with or without it, since VersionJSON does not look at the flag.
  QEL_TRY_ASSIGN(std::vector<client::Version> versions,
                 meta.ListRepoVersions(name, options.branch, system, CountLimit(options.count),
                                       options.detail));
  if (options.json) {
    // No versions is a success, not an error: the document is then {"versions": []}.
    PrintJSON(ListingJSON("versions", versions, VersionJSON));
    return {};
  }
  PrintListing(versions, options.detail, [](const client::Version& v) { return v.V; });
  return {};
}

}  // namespace

Command NewListCommand(const Context& ctx) {
  // Shared with `run`, because parsing fills the fields only after this function has returned.
  auto options = std::make_shared<listOptions>();
  Command command;
  command.app = NewCommandApp(
      "list <domain>.<biz>.<project>", "List binary repo lastest N versions",
      "List binary reop lastest N versions, optionally detail infomation, default N = 10",
      "  qel list x.y.z\n  qel list x.y.z -n 10\n  qel list x.y.z -n 10 --detail\n"
      "  qel list x.y.z -n 10 --detail -b uat\n");
  CLI::App& app = *command.app;
  addDefaultOptions(options->defaults, app);
  AddCountOption(app, options->count, "lastest N versions");
  app.add_flag("--detail", options->detail, "show detail infomation");
  AddBranchOption(app, options->branch);
  AddSystemOption(app, options->system, /*accepts_any=*/true);
  AddJSONOption(app, options->json);
  // Exactly one argument; runList reads args[0] without checking the size.
  command.args = {1, 1};
  command.run = [ctx, options](config::Config config, const std::vector<std::string>& args) {
    return runList(ctx, *options, options->defaults.mergeTo(std::move(config)), args);
  };
  return command;
}

}  // namespace qel::cmd
