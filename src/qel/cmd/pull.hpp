#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `pull`: brings the working directory, which holds a fetched version, to the latest version of
// the branch its manifest follows; prints the version reference, with " (cached)" when the
// directory already held it. Long-running work watches `ctx`.
Command NewPullCommand(const Context& ctx);

}  // namespace qel::cmd
