#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `reset <version>`: brings a directory holding a fetched version (--directory, default the
// working directory) to the named version of the same repository; prints the version reference,
// with " (cached)" when the directory already held it. Long-running work watches `ctx`.
Command NewResetCommand(const Context& ctx);

}  // namespace qel::cmd
