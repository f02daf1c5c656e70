/*
 * Runs the root command in process against two fake commands and checks parsing, dispatch, error
 * paths, help and version output; the last tests cover the real command table and the shared token
 * and timeout options. Execute resets the global recorder, builds a root over the fakes, runs the
 * arguments with both standard streams captured and returns the outcome. The run steps of both
 * fakes end in Record, so a test reads what the command received from rec and what the caller
 * received from the Outcome. Since rec is shared, it has to be reset before a run and read before
 * the next one.
 */
#include "qel/cmd/root.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel/cmd/command.hpp"
#include "qel/cmd/default_options.hpp"
#include "qel/config/config.hpp"

namespace qel::cmd {
namespace {

// What the fake commands saw. Factories are plain function pointers, so they report here.
struct Recorder {
  // Raised by the initializer that Execute registers, so it tells whether and how often the
  // configuration was asked for.
  int inits = 0;
  int runs = 0;
  // Taken at the moment of the run, because the two counters alone would not show which came
  // first.
  bool ran_after_init = false;
  std::vector<std::string> args;
  // A copy, so the test can read it after the command that owned the parsed options is gone.
  cmdDefaultOptions options;
  config::Config config;  // as the run step received it
  std::string fail;       // when non-empty, the fake clone fails with this message
};
Recorder rec;

// Stores what it was given before it looks at fail, so a run told to fail is still counted and its
// arguments stay readable.
Result<void> Record(config::Config config, const std::vector<std::string>& args,
                    const cmdDefaultOptions& options) {
  ++rec.runs;
  // Exactly one earlier initializer call gives true; zero or two calls both give false.
  rec.ran_after_init = rec.inits == 1;
  rec.args = args;
  rec.options = options;
  rec.config = std::move(config);
  if (!rec.fail.empty()) {
    return Fail(rec.fail);
  }
  return {};
}

// Stands for a command that takes positional arguments and the default options.
Command FakeClone(const Context& /*ctx*/) {
  Command c;
  c.app = NewCommandApp("clone <domain>.<biz>.<project> [version]", "Clone a version",
                        "Clone a version into a directory", "  qel clone x.y.z\n");
  // Parsing writes into this object and the run closure reads it after this function has returned.
  // Shared ownership through the closure keeps it alive until then; a local variable would dangle.
  auto options = std::make_shared<cmdDefaultOptions>();
  addDefaultOptions(*options, *c.app);
  // Smallest and largest number of positional arguments: "clone" alone and "clone a b c" are both
  // rejected.
  c.args = {1, 2};
  c.run = [options](config::Config config, const std::vector<std::string>& args) {
    // The merge happens before recording, so rec.config shows the result: the configured 9000
    // becomes 2000 without a flag and 500 with --timeout=500.
    return Record(options->mergeTo(std::move(config)), args, *options);
  };
  return c;
}

// Has no options of its own, so --token is an unknown flag here although the fake clone accepts
// it.
Command FakeShow(const Context& /*ctx*/) {
  Command c;
  c.app = NewCommandApp("show", "Show it", "Show it at length", "  qel show\n");
  c.args = {0, 0};
  c.run = [](config::Config config, const std::vector<std::string>& args) {
    return Record(std::move(config), args, cmdDefaultOptions{});
  };
  return c;
}

// What one execution gave its caller. The root gets globals by name when it is built, so the
// persistent flags can be read here afterwards.
struct Outcome {
  // Empty on success, which includes runs that just print help or the version.
  std::optional<Failure> failure;
  std::string out;
  std::string err;
  GlobalOptions globals;
};

// The order matters: the root help is expected to list clone before show.
constexpr CommandFactory kFakeCommands[] = {FakeClone, FakeShow};

// The configuration the fake initializer hands to the commands.
config::Config Configured() { return config::Config{.Token = "configured", .Timeout = 9000}; }

// Runs args against a fresh root. The reset comes first, so a test that needs rec.fail set cannot
// go through here and has to build its own root.
Outcome Execute(const std::vector<std::string>& args) {
  rec = Recorder{};
  Outcome outcome;
  RootCommand root(outcome.globals, Context{}, kFakeCommands);
  // Counting the calls separates errors found while parsing (0 calls) from those found after the
  // configuration was loaded (1 call), such as a wrong argument count.
  root.OnInitialize([] {
    ++rec.inits;
    return Configured();
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // No early return may be added between here and the two Get calls: gtest allows one capture per
  // stream at a time, so an uncollected one would break the next Execute.
  auto result = root.Execute(args);
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = ::testing::internal::GetCapturedStderr();
  if (!result) {
    outcome.failure = std::move(result).error();
  }
  return outcome;
}

// Compared as a prefix, since the lists of commands and flags follow it.
constexpr const char* kRootUsageStart = "binary version control system.\n\nUsage:\n  qel [flags]\n";

// None of these rows may reach a run step. Flag errors and unknown commands are reported before
// the initializer, a wrong argument count after it. The path does not simply follow the position
// of the flag: "--bogus=1 show" is reported for "qel", but "-v show" for "qel show".
TEST(RootCommandTest, FailuresCarryTheMessageAndTheCommandPath) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    std::string path;
    bool initialized;     // the initializer ran before the failure
    bool usage_to_error;  // the root usage went to standard error
  };
  const Case cases[] = {
      {"unknown command", {"nope"}, "unknown command \"nope\" for \"qel\"", "qel", false, false},
      {"unknown command after a persistent flag",
       {"--verbose", "nope", "--bogus"},
       "unknown command \"nope\" for \"qel\"",
       "qel",
       false,
       false},
      {"missing value of a root flag",
       {"-c"},
       "--config: 1 required string missing",
       "qel",
       false,
       true},
      {"unknown flag without a command", {"--bogus"}, "unknown flag: --bogus", "qel", false, true},
      {"unknown flag before a command",
       {"--bogus=1", "show"},
       "unknown flag: --bogus",
       "qel",
       false,
       true},
      {"unknown flag of a command",
       {"show", "--token", "x"},
       "unknown flag: --token",
       "qel show",
       false,
       false},
      {"unknown shorthand of a command",
       {"clone", "a", "-x"},
       "unknown shorthand flag: 'x' in -x",
       "qel clone",
       false,
       false},
      {"version flag after the command",
       {"show", "--version"},
       "unknown flag: --version",
       "qel show",
       false,
       false},
      {"version flag before the command",
       {"-v", "show"},
       "unknown shorthand flag: 'v' in -v",
       "qel show",
       false,
       false},
      {"flag value of the wrong type",
       {"clone", "--timeout", "soon", "a"},
       "Could not convert: --timeout = soon",
       "qel clone",
       false,
       false},
      {"too many arguments",
       {"clone", "a", "b", "c"},
       "accepts between 1 and 2 arg(s), received 3",
       "qel clone",
       true,
       false},
      {"too few arguments",
       {"clone"},
       "accepts between 1 and 2 arg(s), received 0",
       "qel clone",
       true,
       false},
      {"argument to a command without arguments",
       {"show", "x"},
       "accepts 0 arg(s), received 1",
       "qel show",
       true,
       false},
      {"arguments after -- count too",
       {"show", "--", "x"},
       "accepts 0 arg(s), received 1",
       "qel show",
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Execute(c.args);
    ASSERT_TRUE(o.failure.has_value()) << o.out;
    EXPECT_EQ(o.failure->error.message(), c.message);
    EXPECT_EQ(o.failure->command_path, c.path);
    EXPECT_EQ(rec.inits, c.initialized ? 1 : 0);
    EXPECT_EQ(rec.runs, 0);
    EXPECT_EQ(o.out, "");
    // In this table the usage accompanies flag errors of the root itself, such as a missing
    // --config value or --bogus; an unknown command and errors inside a command leave standard
    // error empty.
    if (c.usage_to_error) {
      EXPECT_TRUE(o.err.starts_with(kRootUsageStart)) << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
}

// Builds the root by hand, because Execute would wipe rec.fail. With no initializer registered, it
// also shows that a command still runs without one.
TEST(RootCommandTest, CommandErrorIsReturnedWithItsPath) {
  GlobalOptions globals;
  RootCommand root(globals, Context{}, kFakeCommands);
  rec = Recorder{};
  rec.fail = "boom";
  auto result = root.Execute({"clone", "x.y.z"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error.message(), "boom");
  EXPECT_EQ(result.error().command_path, "qel clone");
  EXPECT_EQ(rec.runs, 1);
}

// want_args is what remains for the command once the flags are taken out. Persistent flags count
// the same before and after the command name, and "--" turns "-c" into a plain argument.
TEST(RootCommandTest, CommandsRunAfterTheInitializerWithTheirArgumentsAndFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want_args;
    // The value of --config as typed; the named file is not opened here, so it need not exist.
    std::string config;
    bool verbose;
    bool color;
    std::string token;
    // 2000 is the value without the flag. A negative number passes through parsing unchanged.
    int64_t timeout;
  };
  const Case cases[] = {
      {"defaults", {"clone", "x.y.z"}, {"x.y.z"}, "", false, false, "", 2000},
      {"persistent flags before the command",
       {"-c", "a.yaml", "--verbose", "--color", "clone", "x.y.z", "1.0"},
       {"x.y.z", "1.0"},
       "a.yaml",
       true,
       true,
       "",
       2000},
      {"persistent flags after the command",
       {"clone", "x.y.z", "--config=b.yaml", "--verbose", "--color"},
       {"x.y.z"},
       "b.yaml",
       true,
       true,
       "",
       2000},
      {"short option with =", {"clone", "-c=c.yaml", "x"}, {"x"}, "c.yaml", false, false, "", 2000},
      {"last --config wins",
       {"-c", "a", "clone", "-c", "b", "x"},
       {"x"},
       "b",
       false,
       false,
       "",
       2000},
      {"default options",
       {"clone", "--token", " t ", "--timeout=500", "--quiet", "x"},
       {"x"},
       "",
       false,
       false,
       " t ",
       500},
      {"a command name after the command is an argument",
       {"clone", "show", "clone"},
       {"show", "clone"},
       "",
       false,
       false,
       "",
       2000},
      {"everything after -- is an argument",
       {"clone", "x", "--", "-c"},
       {"x", "-c"},
       "",
       false,
       false,
       "",
       2000},
      {"negative timeout", {"clone", "--timeout", "-1", "x"}, {"x"}, "", false, false, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Execute(c.args);
    // The message is evaluated only when the assertion fails, which is exactly when failure holds
    // a value.
    ASSERT_FALSE(o.failure.has_value()) << o.failure->error.message();
    EXPECT_EQ(rec.inits, 1);
    EXPECT_EQ(rec.runs, 1);
    EXPECT_TRUE(rec.ran_after_init);
    EXPECT_EQ(rec.args, c.want_args);
    EXPECT_EQ(o.globals.configFile, c.config);
    EXPECT_EQ(o.globals.verbose, c.verbose);
    EXPECT_EQ(o.globals.color, c.color);
    // Compared with its blanks, as in " t ": parsing keeps them, and trimming is left to
    // EffectiveToken.
    EXPECT_EQ(rec.options.token, c.token);
    EXPECT_EQ(rec.options.timeout, c.timeout);
    // The initializer's configuration reaches the command, its timeout replaced by --timeout.
    EXPECT_EQ(rec.config.Token, "configured");
    EXPECT_EQ(rec.config.Timeout, c.timeout);
    EXPECT_EQ(o.out, "");
  }
}

// Help and version succeed without a configuration, so they also work where none has been set up.
// Help takes precedence over a wrong argument count and over -v.
TEST(RootCommandTest, HelpVersionAndTheBareRootFinishWithoutTheInitializer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out_start;
  };
  const Case cases[] = {
      {"no arguments", {}, kRootUsageStart},
      {"only persistent flags", {"--verbose", "-c", "x.yaml"}, kRootUsageStart},
      {"words after -- name no command", {"--verbose", "--", "show"}, kRootUsageStart},
      {"root help", {"-h"}, kRootUsageStart},
      {"command help",
       {"clone", "--help"},
       "Clone a version into a directory\n\nUsage:\n  qel clone <domain>.<biz>.<project> "
       "[version] [flags]\n\nExamples:\n  qel clone x.y.z\n"},
      {"help wins over a wrong argument count",
       {"show", "a", "b", "-h"},
       "Show it at length\n\nUsage:\n  qel show [flags]\n"},
      {"help wins over version", {"-v", "-h"}, kRootUsageStart},
      {"short version", {"-v"}, "version: v0.2.9\ngit hash: "},
      {"long version", {"--version"}, "version: v0.2.9\ngit hash: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Execute(c.args);
    ASSERT_FALSE(o.failure.has_value()) << o.failure->error.message();
    // A prefix is enough, because the build details after "git hash: " differ between builds.
    EXPECT_TRUE(o.out.starts_with(c.out_start)) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(rec.inits, 0);
    EXPECT_EQ(rec.runs, 0);
  }
}

TEST(RootCommandTest, RootHelpListsCommandsWithTheirShortHelp) {
  Outcome o = Execute({});
  // The newline and two blanks tie the match to the start of a list line, so the word elsewhere in
  // the help does not count.
  EXPECT_NE(o.out.find("\n  clone "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" Clone a version\n"), std::string::npos) << o.out;
  EXPECT_LT(o.out.find("\n  clone "), o.out.find("\n  show ")) << o.out;
  EXPECT_NE(o.out.find("config file (default use config.yaml at qel directory)"),
            std::string::npos);
  EXPECT_NE(o.out.find("verbose mode"), std::string::npos);
  EXPECT_NE(o.out.find("color mode"), std::string::npos);
  // This text belongs to an option of a command, and the root help must not list it.
  EXPECT_EQ(o.out.find("use access token"), std::string::npos);
}

TEST(RootCommandTest, VersionIsThreeLinesAndAnEmptyLine) {
  Outcome o = Execute({"--version"});
  // Three lines of text give three newlines, and the empty line adds the fourth.
  ASSERT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 4) << o.out;
  EXPECT_TRUE(o.out.ends_with("\n\n")) << o.out;
  EXPECT_NE(o.out.find("\nbuild time: "), std::string::npos) << o.out;
}

// Works on the real table instead of the fakes. Building the commands is enough to read their
// names; none of them is run.
TEST(CommandTableTest, ListsEveryCommandOnceInDisplayOrder) {
  std::vector<std::string> names;
  for (CommandFactory factory : Commands()) {
    names.push_back(factory(Context{}).app->get_name());
  }
  // The nine first, in their fixed order; commands added beside them follow.
  EXPECT_EQ(names, (std::vector<std::string>{"clone", "desc", "info", "list", "pull", "push",
                                             "reset", "search", "show", "verify"}));
}

// EffectiveToken trims the flag and falls back to the configured token when nothing is left.
// EffectiveTokenAsGiven falls back only for an empty flag, so two blanks give "conf" from the
// first and two blanks from the second.
TEST(DefaultOptionsTest, TokenResolution) {
  struct Case {
    const char* name;
    std::string flag;
    std::string configured;
    std::string trimmed;
    std::string as_given;
  };
  const Case cases[] = {
      {"flag wins", " t\t", "conf", "t", " t\t"},
      {"blank flag", "  ", "conf", "conf", "  "},
      {"Unicode white space around the flag", "\xc2\xa0t\xe3\x80\x80", "conf", "t",
       "\xc2\xa0t\xe3\x80\x80"},
      {"flag of Unicode white space only", "\xe2\x80\x83", "conf", "conf", "\xe2\x80\x83"},
      {"no flag", "", "conf", "conf", "conf"},
      {"nothing", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config configured{.Token = c.configured};
    cmdDefaultOptions options;
    options.token = c.flag;
    EXPECT_EQ(options.EffectiveToken(configured), c.trimmed);
    EXPECT_EQ(options.EffectiveTokenAsGiven(configured), c.as_given);
  }
}

// The default of 2000 replaces the configured 9000 even when no flag was given, so a configured
// timeout does not survive the merge, while the token does.
TEST(DefaultOptionsTest, MergeToOverridesTheConfiguredTimeout) {
  const config::Config configured{.Token = "t", .Timeout = 9000};
  cmdDefaultOptions defaults;
  const config::Config merged = defaults.mergeTo(configured);
  EXPECT_EQ(merged.Timeout, 2000);
  EXPECT_EQ(merged.Token, "t");

  CLI::App app;
  cmdDefaultOptions options;
  addDefaultOptions(options, app);
  // CLI11 expects a vector of arguments in reverse order, so this reads as --timeout 500.
  app.parse(std::vector<std::string>{"500", "--timeout"});
  EXPECT_EQ(options.mergeTo(configured).Timeout, 500);
}

}  // namespace
}  // namespace qel::cmd
