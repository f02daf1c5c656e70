#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `verify`: compares a directory that holds a fetched version with that version, changing
// nothing. Prints "<name>:<version>@<branch>: no differences" when they match; otherwise one line
// per differing path (castore::DifferenceLine) and fails with Error::Reported, so that the exit
// status is 1 and nothing more is printed. Long-running work watches `ctx`.
Command NewVerifyCommand(const Context& ctx);

}  // namespace qel::cmd
