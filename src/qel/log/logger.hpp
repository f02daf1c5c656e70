#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

// The console logger: three levels, all written to standard output (to standard error in JSON
// output mode).
//   Verbose: "[V] " + line, only in verbose mode; blue in colour mode.
//   Error:   "[E] " + line, always; red in colour mode.
//   Info:    the line, always; never coloured.
// Colour is written only when colour mode is on, the stream written to is a terminal, TERM is not
// "dumb" and NO_COLOR is unset. The state is set once (SetupLogger, SetJSONOutput) before any
// command work starts and only read afterwards, so no lock is needed.
namespace qel::log {

// Sets verbose and colour mode.
void SetupLogger(bool verbose, bool color);

bool IsVerbose();

// JSON output mode: a command writes one JSON document to standard output, so every line of the
// logger goes to standard error instead and the document can be read by a program as it is.
void SetJSONOutput(bool on);
bool IsJSONOutput();

// Writes one finished line (a line break is appended) at the given level.
void WriteVerbose(const std::string& line);
void WriteError(const std::string& line);
void WriteInfo(const std::string& line);

template <class... Args>
void Verbose(fmt::format_string<Args...> format, Args&&... args) {
  if (IsVerbose()) {
    WriteVerbose(fmt::format(format, std::forward<Args>(args)...));
  }
}

template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  WriteError(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  WriteInfo(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qel::log
