#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `list <domain>.<biz>.<project>`: prints the latest committed versions of a repository.
Command NewListCommand(const Context& ctx);

}  // namespace qel::cmd
