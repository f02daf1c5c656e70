/*
 * Looks up one repository and prints its record as text or JSON. The run step checks the name,
 * splits it into the three parts the lookup needs, and asks the metadata service with the chosen
 * token; an error in these steps returns before the record is printed. Flags reach it through an
 * option record shared with the parser.
 */
#include "qel/cmd/desc.hpp"

#include <memory>
#include <string>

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

struct descOptions {
  cmdDefaultOptions defaults;
  // Kept for symmetry with the other query commands; no flag sets them and desc ignores them.
  bool detail = false;
  std::string branch;
  bool json = false;
};

Result<void> runDesc(const Context& ctx, const descOptions& options, const config::Config& config,
                     const std::vector<std::string>& args) {
  const std::string& name = args[0];
  QEL_TRY(CheckRepoName(name));
  const util::DomainBusinessProject parts = util::TryGetDomainBusinessProject(name);
  // A named local declared before meta, because the client keeps a reference to it; a temporary
  // passed in the call would dangle. The token is trimmed, unlike clone's.
  const client::ClientOptions client_options =
      AuthorizedOptions(options.defaults.EffectiveToken(config));
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(ctx, config, client_options));
  QEL_TRY_ASSIGN(client::Repository repo,
                 meta.GetRepo(parts.domain, parts.business, parts.project));
  // Returns from here so that --json prints the JSON alone, without the text form.
  if (options.json) {
    PrintJSON(RepositoryJSON(repo).String());
    return {};
  }
  // The text form ends with a line break; the format and the logger add two more.
  log::Info("{}\n", repo.String());
  return {};
}

}  // namespace

Command NewDescCommand(const Context& ctx) {
  auto options = std::make_shared<descOptions>();
  Command command;
  command.app = NewCommandApp("desc <domain>.<biz>.<project>", "Show binary repository infomation",
                              "Show binary repository infomation", "  qel desc x.y.z\n");
  addDefaultOptions(options->defaults, *command.app);
  AddJSONOption(*command.app, options->json);
  // Exactly one argument, which is what lets runDesc read args[0] without a size check.
  command.args = {1, 1};
  command.run = [ctx, options](config::Config config, const std::vector<std::string>& args) {
    return runDesc(ctx, *options, options->defaults.mergeTo(std::move(config)), args);
  };
  return command;
}

}  // namespace qel::cmd
