// qel and qel-server as a user gets them: installed with `cmake --install` into a fresh prefix and
// run from there, and the Debian packages CPack builds from the same install rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_transfer/harness.hpp"

#include "support/temp_dir.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::Process;
using e2e::SpawnOptions;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs a program to its end and returns its exit status and both outputs. The environment is built
// from a fixed `PATH` plus `env`, so settings of the developer's shell do not decide the result.
// The output is read after `Wait`, when the program can add no more.
Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   const std::string& cwd = "") {
  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.env = {"PATH=/usr/bin:/bin"};
  spawn.env.insert(spawn.env.end(), env.begin(), env.end());
  spawn.cwd = cwd;
  Process p(spawn);
  Outcome run;
  run.status = p.Wait();
  run.out = p.out().Text();
  run.err = p.err().Text();
  return run;
}

// Every entry under `root` relative to it, sorted: directories end in "/", links show
// " -> <target>", executable files end in "*".
std::vector<std::string> Entries(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Purely textual. Resolving the path instead would turn a link into the name of its target.
    std::string name = entry.path().lexically_relative(root).string();
    // Links are tested first, because `is_directory` and `status` follow them and would describe
    // the target.
    if (entry.is_symlink()) {
      name += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      name += "/";
    } else if ((entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
      name += "*";
    }
    entries.push_back(name);
  }
  // Directory iteration has no fixed order. The sort is by bytes, so "bin/qel -> ..." comes before
  // "bin/qel-server*", as a space is less than a hyphen.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Splits at newlines without keeping them. A final newline adds no empty line, while empty lines
// in between are kept: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == text.npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// Installs the built programs into a new prefix for each test and runs them from there. Tests
// start the server when they need it, then run the client through `Qel`, which keeps it within
// `home_` and `work_`.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside `Install` ends only `Install`. This wrapper ends `SetUp` as well, so the
    // test body does not run on a prefix that was not filled.
    ASSERT_NO_FATAL_FAILURE(Install());
    fs::create_directories(home_);
    fs::create_directories(work_);
  }

  void Install() {
    Outcome run = RunProgram({QEL_CMAKE_COMMAND, "--install", QEL_BINARY_DIR, "--prefix", prefix_});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  // The installed qel-server with the installed server.yaml, on 127.0.0.1 and any free port;
  // returns its address.
  std::string StartServer() {
    SpawnOptions spawn;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // server prints the chosen number as its first line.
    spawn.argv = {prefix_ + "/bin/qel-server",
                  "--listen",
                  "127.0.0.1:0",
                  "--data",
                  dir_ / "data",
                  "--config",
                  prefix_ + "/etc/qel/server.yaml"};
    spawn.env = {"PATH=/usr/bin:/bin"};
    server_ = std::make_unique<Process>(spawn);
    // Waits for the whole line. Without the newline the number might still be incomplete.
    const bool started =
        server_->out().WaitUntil([](std::string_view t) { return t.find('\n') != t.npos; });
    if (!started) {
      // ASSERT macros need a function returning void, so the failure is recorded and an empty
      // address returned, which callers check.
      ADD_FAILURE() << "qel-server did not start: " << server_->err().Text();
      return {};
    }
    std::string port = server_->out().Text();
    // Keeps the text before the first newline: "40123\n" becomes "40123".
    port.resize(port.find('\n'));
    return "http://127.0.0.1:" + port;
  }

  // qel started as `program`, with a home and working directory of its own.
  Outcome Qel(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // `PWD` is set to match the working directory, so relative arguments mean the same whichever
    // of the two is consulted.
    return RunProgram(argv, {"HOME=" + home_, "PWD=" + work_}, work_);
  }

  // A link at `link` to `target`, in a folder of its own that also holds a config.yaml naming a
  // server nobody listens on: qel must never read the file beside a link.
  void LinkElsewhere(const std::string& link, const std::string& target) {
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
    WriteFile(fs::path(link).parent_path() / "config.yaml", "server: http://127.0.0.1:1\n");
  }

  // The order of these members matters. The paths below are built from `dir_`, so it must be
  // constructed first; `server_` comes last and is therefore destroyed first, while its data
  // directory still exists.
  TempDir dir_;
  const std::string prefix_ = dir_ / "prefix";
  const std::string home_ = dir_ / "home";
  const std::string work_ = dir_ / "work";
  std::unique_ptr<Process> server_;
};

TEST_F(InstallTest, InstallsTheProgramsLinksAndConfigurationAndNothingElse) {
  // The whole list is compared, so an additional file fails the test just as a missing one does.
  // Both links are relative and keep working if the prefix is moved as a whole.
  const std::vector<std::string> expected = {
      "bin/",
      "bin/qel -> ../lib/qel/qel",
      "bin/qel-server*",
      "etc/",
      "etc/default/",
      "etc/default/qel-server",
      "etc/qel/",
      "etc/qel/config.yaml",
      "etc/qel/server.yaml",
      "lib/",
      "lib/qel/",
      "lib/qel/config.yaml -> ../../etc/qel/config.yaml",
      "lib/qel/qel*",
      "lib/systemd/",
      "lib/systemd/system/",
      "lib/systemd/system/qel-server.service",
  };
  EXPECT_EQ(Entries(prefix_), expected);

  // The unit runs the installed server with the installed configuration.
  const std::vector<std::string> unit =
      Lines(ReadFile(prefix_ + "/lib/systemd/system/qel-server.service"));
  // Each entry must equal a complete line of the unit; other lines and their order are left open.
  // The hyphen after "EnvironmentFile=" tells systemd to carry on if the file is absent.
  const std::vector<std::string> wanted = {
      "User=qel",
      "EnvironmentFile=-" + prefix_ + "/etc/default/qel-server",
      "ExecStart=" + prefix_ + "/bin/qel-server --data /var/lib/qel --listen ${QEL_LISTEN} " +
          "--config " + prefix_ + "/etc/qel/server.yaml",
      "StateDirectory=qel",
      "WantedBy=multi-user.target",
  };
  for (const std::string& line : wanted) {
    EXPECT_NE(std::find(unit.begin(), unit.end(), line), unit.end()) << line;
  }
}

TEST_F(InstallTest, InstallingAgainKeepsEditedConfiguration) {
  const std::vector<std::string> files = {"etc/qel/config.yaml", "etc/qel/server.yaml",
                                          "etc/default/qel-server"};
  for (const std::string& file : files) {
    WriteFile(prefix_ + "/" + file, "# edited\n");
  }
  // The same prefix as in `SetUp`, so the install rules now meet files that exist and differ from
  // the shipped ones.
  Install();
  for (const std::string& file : files) {
    EXPECT_EQ(ReadFile(prefix_ + "/" + file), "# edited\n") << file;
  }
}

TEST_F(InstallTest, InstalledProgramsPrintTheirHelp) {
  struct Case {
    const char* name;
    std::string program;
    std::string first_line;
  };
  const Case cases[] = {
      {"qel through its link on the PATH", prefix_ + "/bin/qel", "binary version control system."},
      {"qel-server", prefix_ + "/bin/qel-server",
       "usage: qel-server --data DIR [--listen HOST:PORT] [--config FILE]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Qel(c.program, {"--help"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Only the first line is compared, so the rest of the help can change. With no output `at(0)`
    // throws, which fails the test where plain indexing would be undefined.
    EXPECT_EQ(Lines(run.out).at(0), c.first_line);
  }
}

// The client is started through a link in another folder, yet the message must name the file
// beside the real program. The configuration as shipped gives no server, so a search ends with
// status 1.
TEST_F(InstallTest, ShippedClientConfigurationNamesTheFileBesideTheProgram) {
  LinkElsewhere(dir_ / "tools/qel", prefix_ + "/lib/qel/qel");
  Outcome run = Qel(dir_ / "tools/qel", {"search", "a"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "[E] lost configuration, set " + prefix_ +
                         "/lib/qel/config.yaml, or use -c <config.yaml>\n");
}

TEST_F(InstallTest, ClientReadsTheConfigurationBesideItsRealFileWhateverLinkStartsIt) {
  const std::string server = StartServer();
  ASSERT_FALSE(server.empty());
  // Written where the package keeps it; the client finds it through lib/qel/config.yaml.
  WriteFile(prefix_ + "/etc/qel/config.yaml", "server: " + server + "\n");
  LinkElsewhere(dir_ / "tools/qel", prefix_ + "/lib/qel/qel");
  LinkElsewhere(dir_ / "chain/qel", prefix_ + "/bin/qel");
  // The target is stored as written and resolved from the folder of the link: from "relative",
  // "../prefix" leads to the installed prefix.
  LinkElsewhere(dir_ / "relative/qel", "../prefix/lib/qel/qel");

  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {
      {"the program file", prefix_ + "/lib/qel/qel"},
      {"the link on the PATH", prefix_ + "/bin/qel"},
      {"a link in another folder", dir_ / "tools/qel"},
      {"a link to the link on the PATH", dir_ / "chain/qel"},
      {"a relative link", dir_ / "relative/qel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The verbose output shows which files were tried, in which order, and what came of them. A
    // successful search alone would not prove that the right file was read.
    Outcome run = Qel(c.program, {"--verbose", "search", "a"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    // Stops before the indexing below if fewer lines were printed.
    ASSERT_GE(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], "[V] load " + prefix_ + "/lib/qel/config.yaml => OK");
    // The file in the home directory is looked for after the one beside the program, and `home_`
    // was created empty.
    EXPECT_EQ(lines[1], "[V] load " + home_ + "/.qel/config.yaml => Missing");
    // The configuration sets just the server, so the other keys show their default values.
    EXPECT_EQ(lines[2], R"([V] use configuration: {"server":")" + server +
                            R"(","token":"","edge":"","timeout":0})");
    EXPECT_EQ(lines[3], "[V] meta-server: " + server);
  }
}

// Covers the whole way of a file: from a working tree through the installed client to the
// installed server, and back into another directory.
TEST_F(InstallTest, InstalledClientPushesAndClonesThroughTheInstalledServer) {
  const std::string server = StartServer();
  ASSERT_FALSE(server.empty());
  WriteFile(prefix_ + "/etc/qel/config.yaml", "server: " + server + "\n");
  WriteFile(work_ + "/tree/bin/tool", "#!/bin/sh\necho tool\n");
  WriteFile(work_ + "/tree/README", "installed\n");
  const std::string qel = prefix_ + "/bin/qel";

  // "tree" and, below, "copy" are relative to `work_`, where `Qel` starts the client.
  Outcome push = Qel(qel, {"push", "inst.qel.tree", "1.0.0", "tree", "-b", "prod", "--yes"});
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  Outcome clone = Qel(qel, {"clone", "inst.qel.tree", "-d", "copy", "-b", "prod"});
  ASSERT_EQ(clone.status, 0) << clone.out << clone.err;
  // The clone names no version, so 1.0.0 in the output shows that the pushed one was found through
  // its branch.
  EXPECT_EQ(clone.out, "inst.qel.tree:1.0.0@prod\n");
  EXPECT_EQ(ReadFile(work_ + "/copy/bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(ReadFile(work_ + "/copy/README"), "installed\n");
}

// The packages: built by CPack from the same rules with the prefix /usr, never installed here.
class PackageTest : public ::testing::Test {
 protected:
  // Builds the packages again for each test of this fixture, into a directory that goes away with
  // it. A build that fails ends the test here, with the output of CPack.
  void SetUp() override {
    Outcome run = RunProgram({QEL_CPACK_COMMAND, "-G", "DEB", "--config",
                              QEL_BINARY_DIR "/CPackConfig.cmake", "-B", out_});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  // The .deb file of `package`.
  std::string Deb(const std::string& package) {
    for (const auto& entry : fs::directory_iterator(out_)) {
      const std::string name = entry.path().filename().string();
      // The underscore ends the package name. Without it, "qel" would also match the file of
      // "qel-server".
      if (name.starts_with(package + "_") && name.ends_with("_amd64.deb")) {
        return entry.path().string();
      }
    }
    ADD_FAILURE() << "no package " << package << " in " << out_;
    return {};
  }

  TempDir dir_;
  const std::string out_ = dir_ / "packages";
};

TEST_F(PackageTest, PackagesHoldTheirFilesConffilesScriptsAndDependencies) {
  struct Case {
    const char* package;
    std::vector<std::string> files;  // without directories, links with their target
    std::string conffiles;
    std::vector<std::string> control;  // the files of the control area, as Entries gives them
    std::vector<std::string> depends;  // some of the declared dependencies
  };
  // The package's link to config.yaml has the absolute target /etc/qel/config.yaml, unlike the
  // relative one that a plain install makes. Dependencies are parts of the declared text: "libc6
  // (" demands that a version condition follows, while "libgit2-" leaves open what comes after the
  // hyphen.
  const Case cases[] = {
      {"qel",
       {"./etc/qel/config.yaml", "./usr/bin/qel -> ../lib/qel/qel",
        "./usr/lib/qel/config.yaml -> /etc/qel/config.yaml", "./usr/lib/qel/qel"},
       "/etc/qel/config.yaml\n",
       {"conffiles", "control", "md5sums"},
       {"libc6 (", "libcurl4 (", "libgit2-"}},
      {"qel-server",
       {"./etc/default/qel-server", "./etc/qel/server.yaml",
        "./lib/systemd/system/qel-server.service", "./usr/bin/qel-server"},
       "/etc/qel/server.yaml\n/etc/default/qel-server\n",
       {"conffiles", "control", "md5sums", "postinst*", "postrm*", "prerm*"},
       {"adduser", "libc6 (", "libmicrohttpd", "libpq5 (", "libsqlite3-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    const std::string deb = Deb(c.package);
    ASSERT_FALSE(deb.empty());

    // "-rwxr-xr-x root/root 2175488 2026-01-01 00:00 ./usr/lib/qel/qel": the path is the sixth
    // field, and a link adds " -> <target>".
    Outcome listing = RunProgram({"/usr/bin/dpkg-deb", "-c", deb});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::vector<std::string> files;
    for (const std::string& line : Lines(listing.out)) {
      std::vector<std::string> fields;
      size_t at = 0;
      // Cuts off five fields separated by runs of spaces and leaves `at` behind the fifth. In the
      // example the first field covers 0 to 10 and the second, "root/root", 11 to 20. The rest of
      // the line is then taken whole, so the arrow and target of a link stay with its path.
      while (fields.size() < 5) {
        size_t start = line.find_first_not_of(' ', at);
        at = line.find(' ', start);
        fields.push_back(line.substr(start, at - start));
      }
      // Checked for directories too, before they are skipped: the contents must belong to root
      // whoever ran the build.
      EXPECT_EQ(fields[1], "root/root") << line;
      if (!fields[0].starts_with("d")) {
        files.push_back(line.substr(line.find_first_not_of(' ', at)));
      }
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);

    Outcome conffiles = RunProgram({"/usr/bin/dpkg-deb", "-I", deb, "conffiles"});
    // Compared as one text, so the order of the configuration files counts as well.
    EXPECT_EQ(conffiles.out, c.conffiles);

    // A directory for each package, so that the files of one do not show up among the entries of
    // the other.
    const std::string control = dir_ / (std::string("control-") + c.package);
    Outcome extracted = RunProgram({"/usr/bin/dpkg-deb", "-e", deb, control});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    // The asterisks in the expected names also require that the maintainer scripts are executable.
    EXPECT_EQ(Entries(control), c.control);
    for (const char* script : {"postinst", "postrm", "prerm"}) {
      if (fs::exists(control + "/" + script)) {
        // With -n the shell reads the script and checks its syntax without running any command.
        // The client package has no scripts, hence the test for existence.
        Outcome syntax = RunProgram({"/bin/sh", "-n", control + "/" + script});
        EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.err;
      }
    }

    Outcome depends = RunProgram({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
    for (const std::string& dependency : c.depends) {
      EXPECT_NE(depends.out.find(dependency), std::string::npos)
          << dependency << " missing from " << depends.out;
    }
  }

  // The packaged unit runs the packaged server as qel on its packaged configuration.
  const std::string root = dir_ / "qel-server-root";
  // Unpacks the files under `root` without installing the package, so no maintainer script runs.
  ASSERT_EQ(RunProgram({"/usr/bin/dpkg-deb", "-x", Deb("qel-server"), root}).status, 0);
  const std::vector<std::string> unit =
      Lines(ReadFile(root + "/lib/systemd/system/qel-server.service"));
  // With the prefix /usr the program lies under /usr/bin, but the configuration is expected under
  // /etc and not /usr/etc.
  const std::vector<std::string> wanted = {
      "User=qel",
      "EnvironmentFile=-/etc/default/qel-server",
      "ExecStart=/usr/bin/qel-server --data /var/lib/qel --listen ${QEL_LISTEN} --config "
      "/etc/qel/server.yaml",
  };
  for (const std::string& line : wanted) {
    EXPECT_NE(std::find(unit.begin(), unit.end(), line), unit.end()) << line;
  }
}

// The server package's maintainer scripts, run with every command they call replaced by a stub
// that logs its arguments: they must succeed where systemd is missing or not running, as in a
// container, and call only what the situation needs. Nothing on this machine is touched.
class MaintainerScriptTest : public ::testing::Test {
 protected:
  // A command the script may call and the exit status it gets back. A command without a stub
  // cannot be found on the script's `PATH`, which is how a missing systemctl is imitated.
  struct Stub {
    std::string name;
    int status;
  };

  // Runs the script `name` with `args`; `stubs` are the only commands on its PATH.
  Outcome RunScript(const std::string& name, const std::vector<std::string>& args,
                    const std::vector<Stub>& stubs) {
    // A new directory for each run, so a stub from an earlier run cannot be found by a later one.
    const std::string bin = dir_ / ("bin-" + std::to_string(runs_++));
    fs::create_directories(bin);
    for (const Stub& stub : stubs) {
      const std::string path = bin + "/" + stub.name;
      // The stub appends its own name without the folder, then its arguments, so the call "getent
      // group qel" is logged as just that. It needs nothing from `PATH`: echo is built into the
      // shell, and the shell is named by its full path.
      WriteFile(path, "#!/bin/sh\necho \"${0##*/} $*\" >>\"$STUB_LOG\"\nexit " +
                          std::to_string(stub.status) + "\n");
      fs::permissions(path, fs::perms::owner_all);
    }
    // Creates or empties the log, so that a script making no calls yields an empty text and
    // earlier runs leave no trace.
    WriteFile(log_, "");
    // Passing the script to the shell means that the source file need not be executable.
    std::vector<std::string> argv = {"/bin/sh", QEL_PACKAGING_DIR "/deb/server/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions spawn;
    spawn.argv = argv;
    spawn.env = {"PATH=" + bin, "STUB_LOG=" + log_};
    Process p(spawn);
    Outcome run;
    run.status = p.Wait();
    // Here `out` holds the logged calls, not what the script printed.
    run.out = ReadFile(log_);
    run.err = p.err().Text();
    return run;
  }

  TempDir dir_;
  const std::string log_ = dir_ / "calls";
  int runs_ = 0;
};

TEST_F(MaintainerScriptTest, ScriptsSucceedWithoutARunningSystemd) {
  // The calls made only when systemd runs on this machine: the scripts look at the real
  // /run/systemd/system, which a test cannot hide.
  const bool systemd_runs = fs::is_directory("/run/systemd/system");
  auto when_running = [&](const std::string& calls) { return systemd_runs ? calls : ""; };
  // `getent` ends with status 2 when it finds no such entry, so the script takes the user and
  // group as absent and creates them.
  const std::vector<Stub> system = {{"getent", 2}, {"addgroup", 0}, {"adduser", 0}, {"mkdir", 0},
                                    {"chown", 0},  {"chgrp", 0},    {"chmod", 0},   {"rm", 0}};
  // Takes its first list by value and returns the longer copy, so `system` stays unchanged for the
  // other cases.
  auto with = [&](std::vector<Stub> stubs, const std::vector<Stub>& more) {
    stubs.insert(stubs.end(), more.begin(), more.end());
    return stubs;
  };
  const std::string fresh_install =
      "getent group qel\n"
      "addgroup --system qel\n"
      "getent passwd qel\n"
      "adduser --system --ingroup qel --home /var/lib/qel --no-create-home --gecos qel-server "
      "--shell /usr/sbin/nologin qel\n"
      "mkdir -p /var/lib/qel\n"
      "chown qel:qel /var/lib/qel\n"
      "chmod 0750 /var/lib/qel\n"
      "chgrp qel /etc/qel/server.yaml /etc/default/qel-server\n"
      "chmod 0640 /etc/qel/server.yaml /etc/default/qel-server\n";

  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::vector<Stub> stubs;
    std::string calls;
  };
  // The argument after "configure" is the version configured before; without it the installation
  // is the first. An upgrade that finds the user and group must not create them, leaves the modes
  // of the configuration files alone, does not enable the unit again and uses try-restart, which
  // leaves a stopped server stopped. Where systemctl fails, the later calls must still be made.
  const Case cases[] = {
      {"first installation, no systemctl", "postinst", {"configure"}, system, fresh_install},
      {"first installation, systemctl failing",
       "postinst",
       {"configure"},
       with(system, {{"systemctl", 1}}),
       fresh_install + "systemctl enable qel-server.service\n" +
           when_running("systemctl daemon-reload\nsystemctl start qel-server.service\n")},
      {"upgrade with the user in place",
       "postinst",
       {"configure", "0.2.8"},
       with({{"getent", 0}, {"mkdir", 0}, {"chown", 0}, {"chmod", 0}}, {{"systemctl", 0}}),
       "getent group qel\n"
       "getent passwd qel\n"
       "mkdir -p /var/lib/qel\n"
       "chown qel:qel /var/lib/qel\n"
       "chmod 0750 /var/lib/qel\n" +
           when_running("systemctl daemon-reload\nsystemctl try-restart qel-server.service\n")},
      {"removal, systemctl failing",
       "prerm",
       {"remove"},
       {{"systemctl", 1}},
       when_running("systemctl stop qel-server.service\n")},
      {"removal, no systemctl", "prerm", {"remove"}, {}, ""},
      {"purge, no systemctl",
       "postrm",
       {"purge"},
       {{"rm", 0}},
       "rm -f /etc/systemd/system/multi-user.target.wants/qel-server.service\n"},
      {"purge, systemctl failing",
       "postrm",
       {"purge"},
       {{"rm", 0}, {"systemctl", 1}},
       "rm -f /etc/systemd/system/multi-user.target.wants/qel-server.service\n" +
           when_running("systemctl daemon-reload\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = RunScript(c.script, c.args, c.stubs);
    // Status 0 is required in the failing cases too, because dpkg treats any other status of a
    // maintainer script as a failed operation.
    EXPECT_EQ(run.status, 0) << run.err;
    // The full log is compared, so a superfluous call or a changed order fails as well as a
    // missing call.
    EXPECT_EQ(run.out, c.calls);
  }
}

}  // namespace
}  // namespace qel
