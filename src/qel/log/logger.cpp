/*
 * Writes the logger's finished lines to the console. The three Write functions go through Emit,
 * which chooses stream and colour from the shared state `l`. That state has no lock, so the
 * setters must run before other threads log.
 */
#include "qel/log/logger.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel::log {
namespace {

struct simpleLogger {
  bool verbose = false;
  bool color = false;
  bool json = false;  // every line goes to standard error
};

simpleLogger l;

bool ColorAllowed(int fd) {
  if (::isatty(fd) != 1) {
    return false;
  }
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) {
    return false;
  }
  // The mere presence of NO_COLOR turns colour off, even with an empty value.
  return std::getenv("NO_COLOR") == nullptr;
}

// One fwrite per line keeps lines whole when several threads log.
void Emit(const char* prefix, const std::string& line, const char* sgr) {
  std::FILE* stream = l.json ? stderr : stdout;
  std::string out;
  // Asks about the stream actually used: in JSON mode standard error may be a terminal while
  // standard output is a pipe.
  bool colored = sgr != nullptr && l.color && ColorAllowed(::fileno(stream));
  if (colored) {
    out += sgr;
  }
  out += prefix;
  out += line;
  out += '\n';
  if (colored) {
    out += "\x1b[0m";
  }
  std::fwrite(out.data(), 1, out.size(), stream);
  // Output to a pipe or file is buffered in blocks; flushing makes each line visible at once.
  std::fflush(stream);
}

}  // namespace

void SetupLogger(bool verbose, bool color) {
  l.verbose = verbose;
  l.color = color;
}

bool IsVerbose() { return l.verbose; }

void SetJSONOutput(bool on) { l.json = on; }

bool IsJSONOutput() { return l.json; }

void WriteVerbose(const std::string& line) {
  if (l.verbose) {
    Emit("[V] ", line, "\x1b[34m");
  }
}

void WriteError(const std::string& line) { Emit("[E] ", line, "\x1b[31m"); }

void WriteInfo(const std::string& line) { Emit("", line, nullptr); }

}  // namespace qel::log
