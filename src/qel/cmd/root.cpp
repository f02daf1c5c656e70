#include "qel/cmd/root.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <CLI/CLI.hpp>

#include "qel/app/build_values.hpp"
#include "qel/cmd/clone.hpp"
#include "qel/cmd/command.hpp"
#include "qel/cmd/desc.hpp"
#include "qel/cmd/help.hpp"
#include "qel/cmd/info.hpp"
#include "qel/cmd/list.hpp"
#include "qel/cmd/pull.hpp"
#include "qel/cmd/push.hpp"
#include "qel/cmd/reset.hpp"
#include "qel/cmd/search.hpp"
#include "qel/cmd/show.hpp"
#include "qel/cmd/verify.hpp"
#include "qel/log/logger.hpp"

namespace qel::cmd {
namespace {

constexpr const char* kRootName = "qel";

// The commands in display order; the root command lists and dispatches exactly these. Commands
// added beside the first nine come after them, so that their order stays as it always was.
constexpr CommandFactory kCommands[] = {
    NewCloneCommand, NewDescCommand,  NewInfoCommand,   NewListCommand, NewPullCommand,
    NewPushCommand,  NewResetCommand, NewSearchCommand, NewShowCommand, NewVerifyCommand,
};

// The persistent flags exist on the root and again on every command, all bound to the same
// values: that is what lets them stand before or after the command name while an unknown flag
// still belongs to the command it follows.
void AddPersistentFlags(CLI::App& app, GlobalOptions& options, const std::string& group) {
  app.add_option("-c,--config", options.configFile,
                 "config file (default use config.yaml at qel directory)")
      ->type_name("string")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->group(group);
  app.add_flag("--verbose", options.verbose, "verbose mode")->group(group);
  app.add_flag("--color", options.color, "color mode")->group(group);
}

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string UnknownFlag(const std::string& arg) {
  if (arg.starts_with("--")) {
    return "unknown flag: " + arg.substr(0, arg.find('='));
  }
  return fmt::format("unknown shorthand flag: '{}' in {}", arg.substr(1, 1), arg);
}

// The first argument a parser node could not place, or empty.
std::string FirstExtra(const CLI::App& app) {
  for (auto& arg : app.remaining(false)) {
    return arg;
  }
  return {};
}

// True when some command (or the root) has a one-letter option `-<letter>` that takes a value.
bool ShortTakesValue(const CLI::App& root, char letter) {
  const std::string name = {'-', letter};
  auto takes_value = [&name](const CLI::App& app) {
    const CLI::Option* opt = app.get_option_no_throw(name);
    return opt != nullptr && opt->get_items_expected_max() > 0;
  };
  if (takes_value(root)) {
    return true;
  }
  for (const CLI::App* sub : root.get_subcommands({})) {
    if (takes_value(*sub)) {
      return true;
    }
  }
  return false;
}

std::string ArgCountError(const ArgRange& range, size_t received) {
  if (range.min == range.max) {
    return fmt::format("accepts {} arg(s), received {}", range.min, received);
  }
  return fmt::format("accepts between {} and {} arg(s), received {}", range.min, range.max,
                     received);
}

}  // namespace

std::span<const CommandFactory> Commands() { return kCommands; }

struct RootCommand::Impl {
  struct Registered {
    Command command;
    // The positional arguments as parsed; their count is checked only after the initializer.
    std::vector<std::string> args;
  };

  explicit Impl(GlobalOptions& opts) : options(opts) {}

  void RegisterAllCommand(const Context& ctx, std::span<const CommandFactory> factories);
  std::string RootUsage() const {
    return root.get_formatter()->make_help(&root, kRootName, CLI::AppFormatMode::Normal);
  }

  GlobalOptions& options;
  CLI::App root{"binary version control system.", kRootName};
  bool version = false;
  std::string version_text;
  std::function<config::Config()> initializer;
  std::vector<std::unique_ptr<Registered>> commands;
};

void RootCommand::Impl::RegisterAllCommand(const Context& ctx,
                                           std::span<const CommandFactory> factories) {
  for (CommandFactory factory : factories) {
    auto reg = std::make_unique<Registered>();
    reg->command = factory(ctx);
    CLI::App& app = *reg->command.app;
    AddPersistentFlags(app, options, "Global Flags");
    app.add_option("args", reg->args)->group("");
    // Unknown flags are collected and reported by Execute with the command they belong to.
    app.allow_extras();
    root.add_subcommand(reg->command.app);
    commands.push_back(std::move(reg));
  }
}

RootCommand::RootCommand(GlobalOptions& options, const Context& ctx)
    : RootCommand(options, ctx, Commands()) {}

RootCommand::RootCommand(GlobalOptions& options, const Context& ctx,
                         std::span<const CommandFactory> commands)
    : impl_(std::make_unique<Impl>(options)) {
  CLI::App& root = impl_->root;
  ConfigureHelp(root, kRootName, "binary version control system.", "");
  AddPersistentFlags(root, options, "Flags");
  root.add_flag("-v,--version", impl_->version, "version for qel");
  // A second command name after the first is an argument of the first command.
  root.require_subcommand(0, 1);
  root.allow_extras();
  impl_->version_text = fmt::format("version: {}\ngit hash: {}\nbuild time: {}\n\n", app::Version,
                                    app::GitHash, app::BuildTime);
  impl_->RegisterAllCommand(ctx, commands);
}

RootCommand::~RootCommand() = default;

void RootCommand::OnInitialize(std::function<config::Config()> initializer) {
  impl_->initializer = std::move(initializer);
}

std::expected<void, Failure> RootCommand::Execute(const std::vector<std::string>& args) {
  Impl& impl = *impl_;
  // Everything after the first "--" is positional. The parser is given only what precedes it:
  // its own handling of "--" can hand the rest back to the root command.
  auto dash = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> reversed(std::make_reverse_iterator(dash), args.rend());
  // "-c=file" means the value "file", as "--config=file" does; the parser would keep the "=".
  for (std::string& arg : reversed) {
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=' &&
        ShortTakesValue(impl.root, arg[1])) {
      arg.erase(2, 1);
    }
  }
  std::vector<std::string> after_dash(dash == args.end() ? args.end() : dash + 1, args.end());

  bool help = false;
  std::optional<Error> parse_error;
  try {
    impl.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    help = true;
  } catch (const CLI::ParseError& e) {
    parse_error.emplace(e.what());
  }

  Impl::Registered* chosen = nullptr;
  for (CLI::App* selected : impl.root.get_subcommands()) {
    for (auto& reg : impl.commands) {
      if (reg->command.app.get() == selected) {
        chosen = reg.get();
      }
    }
  }

  // A command asked for a JSON document keeps standard output for it from here on: the lines of
  // the configuration loading, the verbose log and the error of a failure go to standard error.
  if (chosen != nullptr) {
    const CLI::Option* json = chosen->command.app->get_option_no_throw("--json");
    if (json != nullptr && json->count() > 0) {
      log::SetJSONOutput(true);
    }
  }

  auto root_failure = [&](std::string message) -> std::unexpected<Failure> {
    Write(stderr, impl.RootUsage());
    return std::unexpected(Failure{Error(std::move(message)), kRootName});
  };
  const std::string path = chosen == nullptr ? std::string(kRootName)
                                             : kRootName + (" " + chosen->command.app->get_name());
  auto failure = [&](Error error) -> std::unexpected<Failure> {
    if (chosen == nullptr) {
      Write(stderr, impl.RootUsage());
    }
    return std::unexpected(Failure{std::move(error), path});
  };

  if (std::string extra = FirstExtra(impl.root); !extra.empty()) {
    if (extra.size() > 1 && extra.front() == '-') {
      return root_failure(UnknownFlag(extra));
    }
    // A word that names no command is refused before the root command itself runs: only the
    // root's own errors (its flags) come with its usage.
    return std::unexpected(Failure{
        Error(fmt::format("unknown command \"{}\" for \"{}\"", extra, kRootName)), kRootName});
  }
  if (parse_error) {
    return failure(std::move(*parse_error));
  }
  if (chosen != nullptr) {
    if (std::string extra = FirstExtra(*chosen->command.app); !extra.empty()) {
      return failure(Error(UnknownFlag(extra)));
    }
    // The version flag belongs to the root command alone.
    if (impl.version) {
      bool long_form = std::any_of(args.begin(), dash, [](const std::string& a) {
        return a == "--version" || a.starts_with("--version=");
      });
      return failure(Error(UnknownFlag(long_form ? "--version" : "-v")));
    }
  }

  if (help) {
    Write(stdout, impl.root.help());
    return {};
  }
  if (impl.version) {
    Write(stdout, impl.version_text);
    return {};
  }
  // Words after "--" never name a command: without one before it, this is the bare root.
  if (chosen == nullptr) {
    Write(stdout, impl.root.help());
    return {};
  }

  config::Config config;
  if (impl.initializer) {
    config = impl.initializer();
  }
  std::vector<std::string> positional = chosen->args;
  positional.insert(positional.end(), after_dash.begin(), after_dash.end());
  const ArgRange& range = chosen->command.args;
  if (positional.size() < range.min || positional.size() > range.max) {
    return failure(Error(ArgCountError(range, positional.size())));
  }
  if (auto ran = chosen->command.run(std::move(config), positional); !ran) {
    return failure(std::move(ran).error());
  }
  return {};
}

}  // namespace qel::cmd
