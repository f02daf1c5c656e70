#include "qel/base/signals/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

namespace qel {
namespace {

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

Context StartWatcher() {
  sigset_t set = InterruptSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    std::fprintf(stderr, "cannot block interrupt signals (error %d)\n", err);
    std::abort();
  }
  // The watcher owns a copy of the stop state, so it stays valid however long the process runs.
  std::stop_source interrupted;
  std::thread([interrupted, set]() mutable {
    int sig = 0;
    // sigwait only fails for an invalid set; keep waiting until a signal arrives.
    while (sigwait(&set, &sig) != 0) {
    }
    interrupted.request_stop();
  }).detach();
  return Context(interrupted.get_token());
}

}  // namespace

Context WatchInterrupts() {
  static const Context interrupts = StartWatcher();
  return interrupts;
}

}  // namespace qel
