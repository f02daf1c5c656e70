#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qel::testing {

// What a program run gave.
struct ProgramRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] the program's path) with exactly the environment `env`, in `cwd`, with
// standard input from /dev/null; its output streams are collected through files in `scratch`.
// Waits for it to end. Failures to start it are test failures.
ProgramRun RunProgram(std::vector<std::string> argv, std::vector<std::string> env,
                      const std::filesystem::path& cwd, const std::filesystem::path& scratch);

}  // namespace qel::testing
