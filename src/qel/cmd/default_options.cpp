/*
 * Binds the shared flags to an option record and, once parsing has filled it, settles the timeout
 * and token a command works with.
 */
#include "qel/cmd/default_options.hpp"

#include <string_view>

#include <CLI/CLI.hpp>

#include "qel/util/util.hpp"

namespace qel::cmd {

config::Config cmdDefaultOptions::mergeTo(config::Config config) const {
  config.Timeout = timeout;
  return config;
}

std::string cmdDefaultOptions::EffectiveToken(const config::Config& config) const {
  std::string_view trimmed = util::TrimSpace(token);
  // A --token of only blanks falls back to the configured one, and " abc " is sent as "abc".
  if (!trimmed.empty()) {
    return std::string(trimmed);
  }
  return config.Token;
}

std::string cmdDefaultOptions::EffectiveTokenAsGiven(const config::Config& config) const {
  // Only emptiness counts here: a blank token is still used, and " abc " keeps its spaces.
  if (!token.empty()) {
    return token;
  }
  return config.Token;
}

void addDefaultOptions(cmdDefaultOptions& options, CLI::App& flagSet) {
  flagSet
      .add_option("--token", options.token,
                  "use access token, also can store at ~/.qel/config.yaml")
      ->type_name("string")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  flagSet.add_option("--timeout", options.timeout, "use specify timeout")
      ->type_name("int")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  flagSet.add_flag("--quiet", options.quiet, "execute in quiet mode");
}

}  // namespace qel::cmd
