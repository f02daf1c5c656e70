#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `push <domain>.<biz>.<project> <version> </local/path/to>`: uploads a directory tree as a new
// version of a repository. Long-running work (the confirmation prompt, archiving, chunking)
// watches `ctx`.
Command NewPushCommand(const Context& ctx);

}  // namespace qel::cmd
