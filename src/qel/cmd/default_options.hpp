#pragma once

#include <cstdint>
#include <string>

#include "qel/config/config.hpp"

namespace CLI {
class App;
}

namespace qel::cmd {

// The options shared by clone, desc, info, list, pull, push, reset and search; the first member
// of each of their option records.
struct cmdDefaultOptions {
  std::string token;       // --token; empty when not given
  int64_t timeout = 2000;  // --timeout; metadata-service request timeout in milliseconds
  bool quiet = false;      // --quiet; for commands that draw a progress bar

  // `config` with its timeout replaced by `timeout`, so the command's --timeout (2000 when not
  // given) decides the metadata requests whatever the configuration files say. Every command
  // with these options calls it first in its run step and works with the result.
  config::Config mergeTo(config::Config config) const;

  // The access token for the services: `token` without surrounding white space when that is
  // non-empty, else the configured token of `config`.
  std::string EffectiveToken(const config::Config& config) const;

  // The same rule without trimming: `token` exactly as given when non-empty, else the configured
  // token. clone's rule.
  std::string EffectiveTokenAsGiven(const config::Config& config) const;
};

// Binds --token, --timeout and --quiet of `flagSet` to `options`, which must outlive the parser.
void addDefaultOptions(cmdDefaultOptions& options, CLI::App& flagSet);

}  // namespace qel::cmd
