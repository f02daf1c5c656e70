/*
 * Builds the `search` command, which lists the repositories whose names match a partial name.
 * NewSearchCommand binds the flags to one shared searchOptions; the run closure passes it, with
 * the merged configuration, to runSearch. There the argument is split into its parts, the metadata
 * server is asked for one page of results, and the page is printed as JSON or as a listing.
 */
#include "qel/cmd/search.hpp"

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

struct searchOptions {
  cmdDefaultOptions defaults;
  int64_t count = kDefaultCount;
  int64_t offset = 0;
  bool detail = false;
  // No flag sets it; search looks at every branch.
  std::string branch;
  bool json = false;
};

// Reads args[0] without looking at the size, so it relies on the argument range {1, 1} set in
// NewSearchCommand.
Result<void> runSearch(const Context& ctx, const searchOptions& options,
                       const config::Config& config, const std::vector<std::string>& args) {
  // A partial name: missing parts are empty and match anything; it is not checked here.
  const util::DomainBusinessProject parts = util::TryGetDomainBusinessProject(args[0]);

  const client::ClientOptions client_options =
      AuthorizedOptions(options.defaults.EffectiveToken(config));
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(ctx, config, client_options));
  // The query carries the offset unsigned: a negative --off becomes its two's-complement
  // pattern, an offset past every repository, and the answer is empty.
  QEL_TRY_ASSIGN(
      std::vector<client::Repository> repos,
      meta.ListRepos(parts.domain, parts.business, parts.project, CountLimit(options.count),
                     static_cast<uint64_t>(options.offset), options.detail));
  // Returns before the listing, so that in JSON mode the document is the only thing printed.
  if (options.json) {
    PrintJSON(ListingJSON("repositories", repos, RepositoryJSON));
    return {};
  }
  PrintListing(repos, options.detail, [](const client::Repository& r) { return r.Name(); });
  return {};
}

}  // namespace

Command NewSearchCommand(const Context& ctx) {
  // The options are bound to these fields by reference and parsed after this function has
  // returned, so the object lives on the heap and the run closure holds a share of it.
  auto options = std::make_shared<searchOptions>();
  Command command;
  command.app = NewCommandApp(
      "search [domain].[business].[project]", "Search binary repo",
      "Search binary reop, optionally detail infomation, default N = 10",
      "  qel search [x].[y].[z]\n  qel search x -n 10\n  qel search x.y -n 10 --detail\n"
      "  qel search x.y.z -n 10 --offset 10 --detail\n");
  CLI::App& app = *command.app;
  addDefaultOptions(options->defaults, app);
  AddCountOption(app, options->count, "lastest N repositories");
  // Skips results from the front: `-n 10 --off 10` asks for the second ten. When the flag is
  // repeated the last value counts.
  app.add_option("--off", options->offset, "search return offset repositories")
      ->type_name("int")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--detail", options->detail, "show detail infomation");
  AddJSONOption(app, options->json);
  command.args = {1, 1};
  command.run = [ctx, options](config::Config config, const std::vector<std::string>& args) {
    return runSearch(ctx, *options, options->defaults.mergeTo(std::move(config)), args);
  };
  return command;
}

}  // namespace qel::cmd
