/*
 * Prints one committed version, as manifest text or as a JSON document, on request with the chunk
 * IDs of its index. NewInfoCommand binds the flags to an options object that it shares with the
 * run callback. Once parsing has filled it, runInfo checks the name and the system, asks the
 * metadata service for the version and turns to the index service only for --detail. Output comes
 * last, after the requests have succeeded.
 */
#include "qel/cmd/info.hpp"

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel/castore/format/index.hpp"
#include "qel/client/index_server.hpp"
#include "qel/client/meta_server.hpp"
#include "qel/cmd/common.hpp"
#include "qel/cmd/default_options.hpp"
#include "qel/cmd/json_output.hpp"
#include "qel/config/config.hpp"
#include "qel/log/logger.hpp"
#include "qel/util/json.hpp"
#include "qel/util/util.hpp"

namespace qel::cmd {
namespace {

struct infoOptions {
  cmdDefaultOptions defaults;
  bool detail = false;
  std::string branch = "prod";
  std::string system = "current";
  bool json = false;
};

Result<void> runInfo(const Context& ctx, const infoOptions& options, const config::Config& config,
                     const std::vector<std::string>& args) {
  // Both arguments are read without a size check; the {2, 2} set in NewInfoCommand is what
  // guarantees them.
  const std::string& name = args[0];
  const std::string& version = args[1];
  QEL_TRY(CheckRepoName(name));
  // Resolved before a client is created, so an unsupported system fails without a request.
  QEL_TRY_ASSIGN(std::string system, util::TryGetSystem(options.system));
  log::Verbose("Use system: {}", system);

  // Kept in a variable because it is needed twice: inside the options of the metadata client and,
  // for --detail, by the index client.
  const std::string token = options.defaults.EffectiveToken(config);
  const client::ClientOptions client_options = AuthorizedOptions(token);
  QEL_TRY_ASSIGN(client::MetaServer meta, client::NewMetaServer(ctx, config, client_options));
  QEL_TRY_ASSIGN(client::RepositoryVersion rv,
                 meta.GetRepoVersion(name, version, options.branch, system));
  // A reserved version may have no index yet, or a half-uploaded one: never show it.
  QEL_TRY(CheckCommitted(rv, name, version, options.branch));
  if (options.json) {
    util::JSONObject doc = RepositoryVersionJSON(rv);
    if (options.detail) {
      QEL_TRY_ASSIGN(client::IndexServer indexes, client::NewIndexServer(ctx, config, token));
      QEL_TRY_ASSIGN(castore::Index idx, indexes.GetIndex(rv.ID));
      std::vector<std::string> ids;
      ids.reserve(idx.Chunks.size());
      for (const castore::IndexChunk& chunk : idx.Chunks) {
        // JSONArray and Raw take text that is already JSON, so each ID is turned into a JSON
        // string first.
        ids.push_back(util::JSONString(chunk.ID.String()));
      }
      doc.Raw("chunks", util::JSONArray(ids));
    }
    PrintJSON(doc.String());
    return {};
  }
  const std::string manifest_text = rv.ToManifest().String();
  if (!options.detail) {
    log::Info("{}", manifest_text);
    return {};
  }

  // Fetched before anything is printed, so a failure leaves no partial output.
  QEL_TRY_ASSIGN(client::IndexServer indexes, client::NewIndexServer(ctx, config, token));
  QEL_TRY_ASSIGN(castore::Index idx, indexes.GetIndex(rv.ID));
  std::string out = manifest_text + "\n\nchunk id list:";
  for (const castore::IndexChunk& chunk : idx.Chunks) {
    // The break goes before each ID, so the text ends without one; an index without chunks leaves
    // just the heading.
    out += '\n';
    out += chunk.ID.String();
  }
  log::Info("{}", out);
  return {};
}

}  // namespace

Command NewInfoCommand(const Context& ctx) {
  // The flags write into this object when the command line is parsed, after this function has
  // returned. The copy of the pointer held by `run` keeps it alive until then.
  auto options = std::make_shared<infoOptions>();
  Command command;
  command.app = NewCommandApp("info <domain>.<biz>.<project> <version>",
                              "Show binary repository version infomation",
                              "Show binary repository version infomation",
                              "  qel info x.y.z 0.0.1\n  qel info x.y.z 0.0.1 -b uat\n");
  CLI::App& app = *command.app;
  addDefaultOptions(options->defaults, app);
  app.add_flag("--detail", options->detail, "show detail infomation");
  AddBranchOption(app, options->branch);
  AddSystemOption(app, options->system);
  AddJSONOption(app, options->json);
  command.args = {2, 2};
  command.run = [ctx, options](config::Config config, const std::vector<std::string>& args) {
    return runInfo(ctx, *options, options->defaults.mergeTo(std::move(config)), args);
  };
  return command;
}

}  // namespace qel::cmd
