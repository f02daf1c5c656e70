#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `search [domain].[business].[project]`: prints the repositories matching a partial name.
Command NewSearchCommand(const Context& ctx);

}  // namespace qel::cmd
