#include "qel/cmd/show.hpp"

#include <CLI/CLI.hpp>

#include "qel/log/logger.hpp"
#include "qel/manifest/manifest.hpp"

namespace qel::cmd {
namespace {

struct showOptions {};

Result<void> runShow(const showOptions& /*options*/) {
  QEL_TRY_ASSIGN(manifest::Manifest m, manifest::LoadManifest("."));
  // The text form ends with a line break; the logger adds one more.
  log::Info("{}", m.String());
  if (manifest::IsIncomplete(".")) {
    log::Verbose("{}", manifest::kIncompleteNote);
  }
  return {};
}

}  // namespace

Command NewShowCommand(const Context& /*ctx*/) {
  Command command;
  command.app = NewCommandApp("show", "Show local binary repo infomation",
                              "Show local binary repo infomation", "  qel show\n");
  command.args = {0, 0};
  command.run = [options = showOptions{}](config::Config, const std::vector<std::string>&) {
    return runShow(options);
  };
  return command;
}

}  // namespace qel::cmd
