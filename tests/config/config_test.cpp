/*
 * Checks how the configuration is merged from the executable's file, the user's file, the --config
 * file and their edge files, and then completed by service discovery. LoadTest writes files into a
 * temporary directory, passes explicit directories to LoadFrom and lets a local discovery server
 * supply the addresses. PublicLoadTest goes through Load with the real executable's directory and
 * a changed HOME. The tables contain "{srv}" and "{dir}" because the server's URL and the
 * directory are known only at run time.
 */
#include "qel/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/discovery_server.hpp"

#include "qel/client/discovery.hpp"
#include "qel/log/logger.hpp"

#include "support/temp_dir.hpp"

namespace qel::config {
namespace {

using qel::testing::CaptureVerbose;
using qel::testing::DiscoveryServer;
using qel::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Replaces every "{srv}" in `text` by `srv`.
std::string Expand(std::string text, const std::string& srv) {
  // The search resumes behind the inserted text, so a replacement that itself held "{srv}" would
  // not be expanded again and the loop ends.
  for (size_t at = text.find("{srv}"); at != std::string::npos; at = text.find("{srv}", at)) {
    text.replace(at, 5, srv);
    at += srv.size();
  }
  return text;
}

// What start-up does: the configuration from the files, then discovery.
Result<void> LoadAndDiscover(Config& target, const std::string& path, const std::string& exec_dir,
                             const std::string& home) {
  // A load error is passed on from here, so its message is the one the tests see and discovery is
  // not tried.
  QEL_TRY(LoadFrom(target, path, exec_dir, home));
  return client::getServiceAddress(Context(), target);
}

// Puts the places the loader searches under one temporary directory, so the real home directory
// has no influence.
class LoadTest : public qel::testing::TempDirTest {
 protected:
  // The loader looks for config.yaml directly in this directory, but in .qel below the home
  // directory.
  std::string ExecDir() { return dir_ / "opt/x"; }
  std::string Home() { return dir_ / "home"; }
  // Writes files named relative to the temporary directory, "{srv}" expanded.
  void WriteFiles(const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) {
      WriteFile(dir_ / name, Expand(text, srv_.url()));
    }
  }
  // Lives for a whole test, so the rows of a table share it, while their files are removed between
  // rows.
  DiscoveryServer srv_;
};

// Later files win field by field, in the order executable, user, --config. In the row "--config
// over both" the server and the timeout of 250 come from c.yaml, but the token is the user's T2,
// because c.yaml has none.
TEST_F(LoadTest, MergesTheFilesFieldByFieldInOrderOfPrecedence) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string config;  // --config, relative to the temporary directory; empty for none
    std::string server;  // expected, "{srv}" expanded
    std::string token;
    // The edge key as written in the file, not the path it resolves to.
    std::string edge;
    // Stays 0 when no file sets a positive value; the default of 2000 belongs to the command
    // options and is not applied here.
    int64_t timeout;
  };
  // An edge file is merged right after the file that names it, and unlike an ordinary file it
  // replaces server and token even with empty values. In the row "edge emptied the server" e.yaml
  // holds just a token, so the server is empty until c.yaml supplies {srv}/c, while the token E
  // remains. A timeout is kept unless the edge file sets a positive one. A missing edge file
  // changes nothing.
  const Case cases[] = {
      {"only the user's file",
       {{"home/.qel/config.yaml", "server: {srv}/b\ntoken: T\n"}},
       "",
       "{srv}/b",
       "T",
       "",
       0},
      {"user's server over executable's, token kept",
       {{"opt/x/config.yaml", "server: {srv}/a\ntoken: T\n"},
        {"home/.qel/config.yaml", "server: {srv}/b\n"}},
       "",
       "{srv}/b",
       "T",
       "",
       0},
      {"--config over both",
       {{"opt/x/config.yaml", "server: {srv}/a\ntoken: T1\ntimeout: 100\n"},
        {"home/.qel/config.yaml", "server: {srv}/b\ntoken: T2\n"},
        {"etc/c.yaml", "server: {srv}/c\ntimeout: 250\n"}},
       "etc/c.yaml",
       "{srv}/c",
       "T2",
       "",
       250},
      {"empty values never erase",
       {{"opt/x/config.yaml", "server: {srv}/a\ntoken: T\nedge: e.yaml\ntimeout: 100\n"},
        {"etc/c.yaml", "server: ''\ntoken: \"\"\nedge:\ntimeout: 0\n"}},
       "etc/c.yaml",
       "{srv}/a",
       "T",
       "e.yaml",
       100},
      {"negative timeout ignored",
       {{"opt/x/config.yaml", "server: {srv}\ntimeout: 70\n"},
        {"home/.qel/config.yaml", "timeout: -5\n"}},
       "",
       "{srv}",
       "",
       "",
       70},
      {"fraction cut",
       {{"etc/c.yaml", "server: {srv}\ntimeout: 1500.9\n"}},
       "etc/c.yaml",
       "{srv}",
       "",
       "",
       1500},
      {"exponent form",
       {{"etc/c.yaml", "server: {srv}\ntimeout: 2e3\n"}},
       "etc/c.yaml",
       "{srv}",
       "",
       "",
       2000},
      {"trailing slashes removed",
       {{"etc/c.yaml", "server: {srv}/a///\n"}},
       "etc/c.yaml",
       "{srv}/a",
       "",
       "",
       0},
      {"white space trimmed, unknown keys ignored",
       {{"etc/c.yaml",
         "server: \"  {srv}/a \\t\"\ntoken: \" tok \\u00a0\"\nproxy: nope\nextra: [1, 2]\n"}},
       "etc/c.yaml",
       "{srv}/a",
       "tok",
       "",
       0},
      {"edge of the executable's file is next to it, replaces server and token",
       {{"opt/x/config.yaml", "server: {srv}/a\ntoken: T\nedge: conf/edge.yaml\ntimeout: 5\n"},
        {"opt/x/conf/edge.yaml", "server: {srv}/edge\n"}},
       "",
       "{srv}/edge",
       "",
       "conf/edge.yaml",
       5},
      {"edge of the user's file is relative to the home directory",
       {{"home/.qel/config.yaml", "server: {srv}/b\nedge: conf/edge.yaml\n"},
        {"home/conf/edge.yaml", "server: {srv}/home-edge\ntoken: E\ntimeout: 300\n"},
        {"home/.qel/conf/edge.yaml", "server: {srv}/wrong\n"}},
       "",
       "{srv}/home-edge",
       "E",
       "conf/edge.yaml",
       300},
      {"edge of --config is next to it; its own edge key is ignored",
       {{"etc/c.yaml", "server: {srv}/c\nedge: ../edges/e.yaml\n"},
        {"edges/e.yaml", "server: {srv}/e\ntoken: ET\nedge: other.yaml\ntimeout: 0\n"}},
       "etc/c.yaml",
       "{srv}/e",
       "ET",
       "../edges/e.yaml",
       0},
      {"edge with a leading slash stays relative",
       {{"opt/x/config.yaml", "server: {srv}/a\nedge: /abs.yaml\n"},
        {"opt/x/abs.yaml", "server: {srv}/rel\n"}},
       "",
       "{srv}/rel",
       "",
       "/abs.yaml",
       0},
      {"missing edge file ignored",
       {{"opt/x/config.yaml", "server: {srv}/a\ntoken: T\nedge: none.yaml\n"}},
       "",
       "{srv}/a",
       "T",
       "none.yaml",
       0},
      {"edge emptied the server, a later file supplies it",
       {{"opt/x/config.yaml", "server: {srv}/a\ntoken: T\nedge: e.yaml\n"},
        {"opt/x/e.yaml", "token: E\n"},
        {"etc/c.yaml", "server: {srv}/c\n"}},
       "etc/c.yaml",
       "{srv}/c",
       "E",
       "e.yaml",
       0},
      {"empty files",
       {{"opt/x/config.yaml", ""},
        {"home/.qel/config.yaml", "# nothing\n"},
        {"etc/c.yaml", "server: {srv}\n"}},
       "etc/c.yaml",
       "{srv}",
       "",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left over from the previous row would be merged into this one.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    WriteFiles(c.files);
    Config got;
    // No --config has to stay an empty string: joined with the directory it would become a path
    // and count as a given file.
    auto loaded = LoadAndDiscover(got, c.config.empty() ? "" : dir_ / c.config, ExecDir(), Home());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(got.ServerAddress, Expand(c.server, srv_.url()));
    EXPECT_EQ(got.Token, c.token);
    EXPECT_EQ(got.Edge, c.edge);
    EXPECT_EQ(got.Timeout, c.timeout);
    EXPECT_EQ(got.metaAddress, "http://m");
    EXPECT_EQ(got.Meta(), "http://m/meta");
    EXPECT_EQ(got.Index(), "http://i/index");
    EXPECT_EQ(got.Chunk(), "http://c/chunk");
  }
}

// Messages are compared whole. Their wording shows the origin: the executable's and the user's
// files give "invalid configuration from", a --config file gives "load ... fail" with the cause,
// and an edge file gives "invalid edge-configuration from" no matter which file named it.
TEST_F(LoadTest, ReportsEveryFailureWithItsMessage) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string config;
    std::string want;  // "{dir}" stands for the temporary directory
  };
  // A blank server counts as missing and is caught while loading. One made of slashes passes that
  // check but is empty once the slashes are removed, so it fails later, in discovery, with the URL
  // "/services". A missing server is reported as "lost configuration" without --config and as
  // "lost server" with it.
  const Case cases[] = {
      {"nothing configured",
       {},
       "",
       "lost configuration, set {dir}/opt/x/config.yaml, or use -c <config.yaml>"},
      {"files without a server and no --config",
       {{"opt/x/config.yaml", "token: T\n"}},
       "",
       "lost configuration, set {dir}/opt/x/config.yaml, or use -c <config.yaml>"},
      {"--config without a server",
       {{"etc/c.yaml", "token: T\n"}},
       "etc/c.yaml",
       "load configuration fail: lost server"},
      {"server only white space",
       {{"etc/c.yaml", "server: ' '\n"}},
       "etc/c.yaml",
       "load configuration fail: lost server"},
      {"server only slashes",
       {{"etc/c.yaml", "server: '///'\n"}},
       "etc/c.yaml",
       "get services from /services fail"},
      {"executable's file not YAML",
       {{"opt/x/config.yaml", "server: [unclosed\n"}},
       "",
       "invalid configuration from {dir}/opt/x/config.yaml"},
      {"executable's file is a directory",
       {{"opt/x/config.yaml/keep", ""}},
       "",
       "invalid configuration from {dir}/opt/x/config.yaml"},
      {"user's timeout is text",
       {{"home/.qel/config.yaml", "server: {srv}\ntimeout: soon\n"}},
       "",
       "invalid configuration from {dir}/home/.qel/config.yaml"},
      {"quoted number is text",
       {{"home/.qel/config.yaml", "server: {srv}\ntimeout: '500'\n"}},
       "",
       "invalid configuration from {dir}/home/.qel/config.yaml"},
      {"server is a list",
       {{"home/.qel/config.yaml", "server: [a, b]\n"}},
       "",
       "invalid configuration from {dir}/home/.qel/config.yaml"},
      {"document is a list",
       {{"home/.qel/config.yaml", "- server\n"}},
       "",
       "invalid configuration from {dir}/home/.qel/config.yaml"},
      {"--config missing",
       {},
       "etc/none.yaml",
       "load {dir}/etc/none.yaml fail: open {dir}/etc/none.yaml: no such file or directory"},
      {"--config timeout is text",
       {{"etc/c.yaml", "server: {srv}\ntimeout: true\n"}},
       "etc/c.yaml",
       "load {dir}/etc/c.yaml fail: yaml: cannot use \"true\" as timeout"},
      {"edge file invalid",
       {{"opt/x/config.yaml", "server: {srv}\nedge: e.yaml\n"}, {"opt/x/e.yaml", "{{{\n"}},
       "",
       "invalid edge-configuration from {dir}/opt/x/e.yaml"},
      {"edge of --config invalid",
       {{"etc/c.yaml", "server: {srv}\nedge: e.yaml\n"}, {"etc/e.yaml", "timeout: [1]\n"}},
       "etc/c.yaml",
       "invalid edge-configuration from {dir}/etc/e.yaml"},
      {"discovery refused",
       {{"etc/c.yaml", "server: http://127.0.0.1:1/x/\n"}},
       "etc/c.yaml",
       "get services from http://127.0.0.1:1/x/services fail"},
      {"discovery URL does not parse",
       {{"etc/c.yaml", "server: 'http://bad host'\n"}},
       "etc/c.yaml",
       "get services from http://bad host/services fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    WriteFiles(c.files);
    Config got;
    auto loaded = LoadAndDiscover(got, c.config.empty() ? "" : dir_ / c.config, ExecDir(), Home());
    ASSERT_FALSE(loaded);
    std::string want = c.want;
    // Loops because a message can name the directory twice, as the one for a missing --config file
    // does. The search restarts at the front, so the directory's own path must not contain
    // "{dir}".
    for (size_t at = want.find("{dir}"); at != std::string::npos; at = want.find("{dir}")) {
      want.replace(at, 5, dir_.path().string());
    }
    EXPECT_EQ(loaded.error().message(), want);
  }
}

// An empty home string means unknown. The user's file must then be left out altogether, not looked
// up relative to the current directory, and so the verbose output must not mention it.
TEST_F(LoadTest, UnknownHomeDirectorySkipsTheUserFile) {
  WriteFiles({{"opt/x/config.yaml", "server: {srv}/a\n"}});
  Config got;
  // A failed ASSERT inside the lambda leaves just the lambda; the expectations below still run.
  std::string out = CaptureVerbose([&] { ASSERT_TRUE(LoadAndDiscover(got, "", ExecDir(), "")); });
  EXPECT_EQ(got.ServerAddress, srv_.url() + "/a");
  EXPECT_THAT(out, Not(HasSubstr(".qel")));
}

TEST_F(LoadTest, VerboseOutputNamesEveryFileAndNeverTheToken) {
  // The token appears in two files, so it could leak from either. The final server and token come
  // from e.yaml, the edge from c.yaml, and the timeout stays 42 because e.yaml sets none.
  WriteFiles({{"home/.qel/config.yaml", "server: {srv}/b&c/\ntoken: hunter2\nedge: none.yaml\n"},
              {"etc/c.yaml", "timeout: 42\nedge: e.yaml\n"},
              {"etc/e.yaml", "server: {srv}/b&c/\ntoken: hunter2\n"}});
  Config got;
  std::string out = CaptureVerbose(
      [&] { ASSERT_TRUE(LoadAndDiscover(got, dir_ / "etc/c.yaml", ExecDir(), Home())); });
  const std::string d = dir_.path().string();
  const std::string want = "[V] load " + d + "/opt/x/config.yaml => Missing\n" + "[V] load " + d +
                           "/home/.qel/config.yaml => OK\n" + "[V] try merge edge " + d +
                           "/home/none.yaml\n" +                          //
                           "[V] load " + d + "/etc/c.yaml => OK\n" +      //
                           "[V] try merge edge " + d + "/etc/e.yaml\n" +  //
                           "[V] load " + d + "/etc/e.yaml => OK\n" +      //
                           "[V] use configuration: {\"server\":\"" + srv_.url() +
                           "/b\\u0026c\",\"token\":\"***\",\"edge\":\"e.yaml\",\"timeout\":42}\n" +
                           "[V] meta-server: http://m\n" +   //
                           "[V] index-server: http://i\n" +  //
                           "[V] chunk-server: http://c\n";
  EXPECT_EQ(out, want);
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
  // The token goes to discovery unchanged, under the path of the configured server.
  EXPECT_EQ(srv_.auth(), "hunter2");
  // The last path belongs to the latest request. The slash at the end of the server is gone before
  // "/services" is added, and "&" is sent unescaped.
  EXPECT_EQ(srv_.paths().back(), "/b&c/services");
}

TEST(MergeTest, MergeConfigCopiesOnlyValuesThatAreSet) {
  Config target{.ServerAddress = "s", .Token = "t", .Edge = "e", .Timeout = 9};
  // Empty strings and a timeout that is not positive count as unset, so -1 leaves the 9 in place
  // and the three strings are untouched.
  mergeConfig(Config{.Timeout = -1}, target);
  EXPECT_EQ(target.ServerAddress, "s");
  EXPECT_EQ(target.Token, "t");
  EXPECT_EQ(target.Edge, "e");
  EXPECT_EQ(target.Timeout, 9);
  mergeConfig(Config{.ServerAddress = "S", .Token = "T", .Edge = "E", .Timeout = 1}, target);
  EXPECT_EQ(target.ServerAddress, "S");
  EXPECT_EQ(target.Token, "T");
  EXPECT_EQ(target.Edge, "E");
  EXPECT_EQ(target.Timeout, 1);
}

// The public entry point: the real executable's directory (the test binary's, which holds no
// config.yaml) and a temporary HOME.
class PublicLoadTest : public qel::testing::TempDirTest {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) {
      // Copied into a string, because the pointer from getenv may become invalid once setenv
      // changes the variable.
      saved_home_ = home;
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so HOME must be put back for the tests that run
  // later.
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Without a value when HOME was not set at the start, which is different from set but empty: the
  // first is restored by removing the variable.
  std::optional<std::string> saved_home_;
};

// Runs the two start-up steps in their order: Load fills in what the files say, and
// getServiceAddress then adds the service addresses to the same object.
TEST_F(PublicLoadTest, BuildsTheConfigurationFromHomeThenDiscoveryCompletesIt) {
  DiscoveryServer srv;
  WriteFile(dir_ / ".qel/config.yaml", "server: " + srv.url() + "/\ntoken: tk\ntimeout: 3\n");
  auto exec_dir = ExecutableDir();
  ASSERT_TRUE(exec_dir) << exec_dir.error().message();
  // On Linux /proc/self/exe links to the running binary, and canonical resolves it, so the real
  // directory is expected even when the test is started through a symbolic link.
  EXPECT_EQ(*exec_dir, std::filesystem::canonical("/proc/self/exe").parent_path().string());
  // A config.yaml beside the test binary would be merged too, and the "Missing" line expected
  // below would not appear.
  ASSERT_FALSE(std::filesystem::exists(*exec_dir + "/config.yaml"));
  EXPECT_EQ(HomeDir(), dir_.path().string());

  // Starts as a failure, so a Load that was not reached cannot be taken for a success.
  Result<Config> loaded = Fail("not loaded");
  std::string out = CaptureVerbose([&] {
    loaded = Load("");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(client::getServiceAddress(Context(), *loaded));
  });
  // Checked again because a failed ASSERT in the lambda does not end the test, and the lines below
  // dereference the result.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ServerAddress, srv.url());
  EXPECT_EQ(loaded->Token, "tk");
  EXPECT_EQ(loaded->Timeout, 3);
  EXPECT_EQ(loaded->Chunk(), "http://c/chunk");
  // The executable's file comes first in the order of loading, so its line opens the output.
  EXPECT_THAT(out, StartsWith("[V] load " + *exec_dir + "/config.yaml => Missing\n"));
}

// The result depends on the account running the test, so it is enough that it is not empty and
// differs from the temporary directory SetUp had put into HOME. TearDown restores the variable.
TEST_F(PublicLoadTest, HomeFallsBackToThePasswordDatabase) {
  ::unsetenv("HOME");
  std::string home = HomeDir();
  EXPECT_FALSE(home.empty());
  EXPECT_NE(home, dir_.path().string());
}

}  // namespace
}  // namespace qel::config
