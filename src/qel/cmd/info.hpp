#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `info <domain>.<biz>.<project> <version>`: prints one committed version as a manifest and,
// with --detail, the chunk identities of its index.
Command NewInfoCommand(const Context& ctx);

}  // namespace qel::cmd
