#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `clone <domain>.<biz>.<project> [version]`: fetches a committed version into a new directory
// (--directory, else ./<project>) and prints its version reference. Long-running work watches
// `ctx`.
Command NewCloneCommand(const Context& ctx);

}  // namespace qel::cmd
