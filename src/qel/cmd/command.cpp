/*
 * Makes a command's parser node, named after its use line, with its help texts attached.
 */
#include "qel/cmd/command.hpp"

#include <CLI/CLI.hpp>

#include "qel/cmd/help.hpp"

namespace qel::cmd {

std::shared_ptr<CLI::App> NewCommandApp(std::string_view use, std::string_view short_help,
                                        std::string_view long_help, std::string_view example) {
  // Without a space, find gives npos and the whole use line becomes the name.
  std::string name(use.substr(0, use.find(' ')));
  auto app = std::make_shared<CLI::App>(std::string(short_help), name);
  ConfigureHelp(*app, std::string(use), std::string(long_help), std::string(example));
  return app;
}

}  // namespace qel::cmd
