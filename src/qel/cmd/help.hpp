#pragma once

#include <string>

namespace CLI {
class App;
}

// Help texts of the root command and the commands.
namespace qel::cmd {

// Gives `app` its help layout: the long help, a "Usage:" section built from `use` (the root
// command lists "[command]" as well), the examples, the commands of the root, the flags grouped
// as they were added, and a `-h`/`--help` flag. Options added afterwards go to the group "Flags".
void ConfigureHelp(CLI::App& app, std::string use, std::string long_help, std::string example);

}  // namespace qel::cmd
