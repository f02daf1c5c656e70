#pragma once

#include <cstdint>
#include <string>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"

// The configuration: built once at start-up from up to three YAML files (the one next to the
// executable, ~/.qel/config.yaml and the one named by --config, later files winning field by
// field) and the edge files they name. Discovery (client/discovery.hpp) then completes it with
// the addresses of the metadata, index and chunk services, and it is handed to the command.
//
// A configuration file is a YAML mapping with the optional keys `server`, `token`, `edge`
// (texts; surrounding white space removed) and `timeout` (a number of milliseconds, a fraction
// cut to its whole part; text makes the file invalid). Unknown keys are ignored.
namespace qel::config {

struct Config {
  std::string ServerAddress{};  // "server": base URL of the configured server, no trailing "/"
  std::string Token{};          // "token": access token sent as the Authorization header
  std::string Edge{};           // "edge": edge file whose server and token override this file's
  int64_t Timeout = 0;          // "timeout", milliseconds
  // Filled by discovery.
  std::string metaAddress{}, indexAddress{}, chunkAddress{};

  std::string Meta() const;   // metaAddress + "/meta"
  std::string Index() const;  // indexAddress + "/index"
  std::string Chunk() const;  // chunkAddress + "/chunk"
};

// The configuration from the files, without service addresses. `path` is the --config value,
// empty when not given. Logs every file it tries verbosely (the token only ever as "***", a
// password in the server's address as "xxxxx"). Fails with the messages listed at LoadFrom, or with
// the system's error when the executable's directory cannot be determined.
Result<Config> Load(const std::string& path);

// The steps of Load, declared here so that tests can reach them.

// Reads the file at `path` into `record` (read, parse, trim). Fails with the read error
// ("open <path>: <reason>") or the YAML parser's message; `record` may then be half filled.
Result<void> load(const std::string& path, Config& record);

// Applies the edge file at `path` to `record`: its server and token replace the record's even
// when empty, its timeout only when positive; the record's edge stays. A missing file changes
// nothing. Fails with "invalid edge-configuration from <path>".
Result<void> mergeEdge(const std::string& path, Config& record);

// Copies into `target` each of the source's server, token and edge that is non-empty, and its
// timeout when positive.
void mergeConfig(const Config& source, Config& target);

// Load's work with the executable's directory and the user's home directory given (an empty
// `home` means it cannot be determined), merging into `target`; ends by logging the merged
// configuration. Fails with:
//   "invalid configuration from <file>"  the executable's or user's file is unreadable or invalid
//   "load <path> fail: <reason>"         the --config file is unreadable or invalid
//   "invalid edge-configuration from <edge file>"
//   "lost configuration, set <execDir>/config.yaml, or use -c <config.yaml>"
//   "load configuration fail: lost server"
Result<void> LoadFrom(Config& target, const std::string& path, const std::string& execDir,
                      const std::string& home);

// The absolute directory of the running program file, symbolic links resolved.
Result<std::string> ExecutableDir();

// The user's home directory: $HOME, else the password database's entry; empty when neither
// gives one.
std::string HomeDir();

}  // namespace qel::config
