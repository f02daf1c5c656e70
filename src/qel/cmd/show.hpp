#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `show`: prints the manifest of the working directory. No arguments, no options of its own.
Command NewShowCommand(const Context& ctx);

}  // namespace qel::cmd
