#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The check of every stored object against its name, offline or inside a running server.
namespace qel::server {

struct ScrubOptions {
  // Bytes read per second at most, so that a scrub leaves the disk and the bucket to the
  // clients; 0: as fast as they go.
  uint64_t bytes_per_second = 0;
  // Asked between objects: true ends the scrub early, its position kept for the next one.
  std::function<bool()> stopping = [] { return false; };
  // Waits up to `seconds` (or until stopping); the scrub's pace. Unset: sleeps.
  std::function<void(double seconds)> wait;
  // Receives one line per finding (a damaged object, a version that cannot be cloned) and the
  // summary, without line breaks.
  std::function<void(std::string_view)> report = [](std::string_view) {};
  // How often the position is saved, in objects checked.
  uint64_t save_every = 1000;
};

struct ScrubSummary {
  uint64_t objects = 0;  // checked by this run
  uint64_t bytes = 0;
  uint64_t damaged = 0;  // taken out of service by this run
  uint64_t broken_versions = 0;
  bool resumed = false;   // began where an earlier scrub stopped
  bool finished = false;  // went through every object (not stopped early)
};

// The name of the object that keeps where an unfinished scrub stopped and when the last one
// finished, so that a scrub resumes after a stop and a schedule survives restarts.
inline constexpr std::string_view kScrubStateObject = "scrub/state";

class Service;

// Runs scrubs of a service in a thread of its own: on a schedule, `every` after the last one
// finished (never when zero; an unfinished one resumes a minute after the start), and on
// request. Findings go to the server's diagnostics.
class ScrubRunner {
 public:
  ScrubRunner(Service& service, std::chrono::seconds every, uint64_t bytes_per_second);
  // Stops a scrub in progress (its position is kept for the next one) and joins the thread.
  ~ScrubRunner();
  ScrubRunner(const ScrubRunner&) = delete;
  ScrubRunner& operator=(const ScrubRunner&) = delete;

  // Starts a scrub now unless one is running or about to; returns whether it was started.
  bool RequestNow();
  // Whether a scrub is running or about to.
  bool Running() const;

 private:
  void Run();

  Service& service_;
  const std::chrono::seconds every_;
  const uint64_t bytes_per_second_;
  // Guards the flags; cv_ announces their changes and paces the scrub.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool requested_ = false;
  bool running_ = false;
  std::thread thread_;  // last: it starts in the constructor
};

}  // namespace qel::server
