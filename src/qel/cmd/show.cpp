/*
 * Builds the `show` command, which prints the manifest of the current directory as text or JSON,
 * working from local files alone and ignoring the configuration it is handed.
 */
#include "qel/cmd/show.hpp"

#include <memory>

#include <CLI/CLI.hpp>

#include "qel/cmd/json_output.hpp"
#include "qel/log/logger.hpp"
#include "qel/manifest/manifest.hpp"

namespace qel::cmd {
namespace {

struct showOptions {
  bool json = false;
};

Result<void> runShow(const showOptions& options) {
  QEL_TRY_ASSIGN(manifest::Manifest m, manifest::LoadManifest("."));
  // Looked up only after the manifest has loaded: a missing or broken manifest ends the command
  // first.
  const bool incomplete = manifest::IsIncomplete(".");
  if (options.json) {
    PrintJSON(ManifestJSON(m).Bool("incomplete", incomplete).String());
  } else {
    // The text form ends with a line break; the logger adds one more.
    log::Info("{}", m.String());
  }
  // An unfinished download does not make the command fail; the text form mentions it in verbose
  // mode only.
  if (incomplete) {
    log::Verbose("{}", manifest::kIncompleteNote);
  }
  return {};
}

}  // namespace

Command NewShowCommand(const Context& /*ctx*/) {
  auto options = std::make_shared<showOptions>();
  Command command;
  command.app = NewCommandApp("show", "Show local binary repo infomation",
                              "Show local binary repo infomation", "  qel show\n");
  AddJSONOption(*command.app, options->json);
  command.args = {0, 0};
  command.run = [options](config::Config, const std::vector<std::string>&) {
    return runShow(*options);
  };
  return command;
}

}  // namespace qel::cmd
