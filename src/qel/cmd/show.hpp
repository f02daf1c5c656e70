#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `show`: prints the manifest of the working directory. No arguments; its one option is --json,
// which prints the manifest as a JSON document with "incomplete" telling whether the directory
// carries the mark of an unfinished download.
Command NewShowCommand(const Context& ctx);

}  // namespace qel::cmd
