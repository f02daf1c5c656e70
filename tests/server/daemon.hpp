#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// What the test clusters (PostgreSQL, Ceph) need to run throw-away daemons of their own.
namespace qel::server::testing {

// The whole file at `path`; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

// A loopback port nobody uses at the moment, outside the range the kernel gives outgoing
// connections where that range leaves room. Another process may still take it before the daemon
// does; the caller then tries another.
uint16_t FreePort();

// Who runs a daemon: the test's own user unless `switch_user`.
struct DaemonOwner {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Starts `args` (the program looked up on the PATH unless it names a path) in `dir` as `owner`,
// its standard output and error appended to `log`, standard input from /dev/null. With a
// `death_signal` other than 0 the kernel sends the daemon that signal when the calling thread
// ends, so a test that crashes leaves no daemon behind. A child that cannot be set up exits
// with status 126, one whose program cannot be run with 127.
pid_t SpawnDaemon(const std::vector<std::string>& args, const std::filesystem::path& dir,
                  const std::filesystem::path& log, const DaemonOwner& owner, int death_signal);

// Removes the directories "<temp>/<prefix><pid>.*" whose test process <pid> is gone: a daemon
// dies with its test process, its directory does not.
void RemoveAbandonedDirs(std::string_view prefix);

}  // namespace qel::server::testing
