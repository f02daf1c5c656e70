/*
 * Builds a command's help text in a fixed order: long text, usage, examples, subcommands, flag
 * groups. ConfigureHelp puts the formatter on an app, and CLI11 calls its make_help when help is
 * requested.
 */
#include "qel/cmd/help.hpp"

#include <memory>
#include <utility>

#include <CLI/CLI.hpp>

namespace qel::cmd {
namespace {

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter(std::string use, std::string long_help, std::string example)
      : use_(std::move(use)), long_help_(std::move(long_help)), example_(std::move(example)) {
    column_width(28);
  }

  // `name` is the command path, e.g. "qel show".
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::string out;
    if (!long_help_.empty()) {
      out += long_help_ + "\n\n";
    }
    out += "Usage:\n";
    if (app->get_parent() == nullptr) {
      out += "  " + name + " [flags]\n";
      out += "  " + name + " [command]\n";
    } else {
      // For "qel show" the parent is "qel " with its space and `use_` supplies the rest, so `use_`
      // has to begin with the command's own name.
      size_t space = name.rfind(' ');
      std::string parent = space == std::string::npos ? "" : name.substr(0, space + 1);
      out += "  " + parent + use_ + " [flags]\n";
    }
    if (!example_.empty()) {
      out += "\nExamples:\n" + example_;
    }
    out += make_subcommands(app, mode);
    // The parser separates option groups with an empty line of its own on top of each group's
    // leading one.
    std::string groups = make_groups(app, mode);
    for (size_t pos = groups.find("\n\n\n"); pos != std::string::npos;
         pos = groups.find("\n\n\n", pos)) {
      // The search resumes at the same place after each erase, so four line breaks in a row shrink
      // to two in two rounds.
      groups.erase(pos, 1);
    }
    out += groups;
    if (app->get_parent() == nullptr) {
      out += "\nUse \"" + name + " [command] --help\" for more information about a command.\n";
    }
    return out;
  }

 private:
  std::string use_;
  std::string long_help_;
  std::string example_;
};

}  // namespace

void ConfigureHelp(CLI::App& app, std::string use, std::string long_help, std::string example) {
  app.formatter(
      std::make_shared<HelpFormatter>(std::move(use), std::move(long_help), std::move(example)));
  app.group("Available Commands");
  // Defaults reach only options created later, so this comes before the help flag, which then
  // joins the same group.
  app.option_defaults()->group("Flags");
  app.set_help_flag("-h,--help", "help for " + app.get_name());
}

}  // namespace qel::cmd
