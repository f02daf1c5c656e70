#pragma once

#include "qel/base/core/context.hpp"

namespace qel {

// Ties SIGINT and SIGTERM to a context for the whole life of the process.
//
// Blocks both signals in the calling thread, so every thread started after this call inherits
// the block and no signal ever runs a handler or terminates the process; then starts one
// detached watcher thread that waits for them with sigwait. The first SIGINT or SIGTERM cancels
// the returned context; later ones stay pending and have no effect.
//
// Call it from main before any other thread exists (a thread started earlier keeps the default
// disposition and would be killed by the signal). Calling it again returns the same context.
// Child processes inherit the blocked signals.
Context WatchInterrupts();

}  // namespace qel
