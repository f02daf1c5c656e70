#pragma once

#include "qel/base/core/context.hpp"
#include "qel/cmd/command.hpp"

namespace qel::cmd {

// `desc <domain>.<biz>.<project>`: prints the metadata service's record of one repository.
Command NewDescCommand(const Context& ctx);

}  // namespace qel::cmd
