#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qel/castore/remote/progress.hpp"

namespace qel::cmd {

// How often the line of an upload is redrawn: often enough to look alive, rarely enough to cost
// nothing next to the upload.
inline constexpr std::chrono::milliseconds kUploadLineInterval{100};

// The line a push keeps on the terminal while it uploads, rewritten in place:
//
//   "Pushing: 12.5 MiB read, 180 chunks new, 20 stored, 11.0 MiB uploaded, 25.0 MiB/s"
//
// read from an upload's counters; the rate is the bytes read per second since Start. Start draws
// it once and a thread of its own redraws it every `interval` (kUploadLineInterval); Stop ends that
// thread and overwrites the line with blanks, so nothing of it is left on the screen. The line is
// cut to the width of the terminal minus one column, so it never wraps and the blanks cover all of
// it.
class UploadLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to `fd` (not owned). `width` gives the terminal's columns, or 0 when unknown (then the
  // line is not cut); `now` is the clock; they and `interval` are parameters so tests can drive
  // them. `counters` must outlive this object.
  UploadLine(const castore::UploadCounters& counters, int fd, std::function<int()> width,
             std::function<Clock::time_point()> now,
             std::chrono::milliseconds interval = kUploadLineInterval);
  // Stops as Stop does.
  ~UploadLine();
  UploadLine(const UploadLine&) = delete;
  UploadLine& operator=(const UploadLine&) = delete;

  // Remembers the start time, draws once and starts the redrawing thread; only the first call
  // has an effect.
  void Start();
  // Ends the redrawing thread promptly (it is not waited out) and clears the line; only the
  // first call after Start has an effect. Called from the thread that called Start.
  void Stop();

  // The line as it would be drawn now, without the carriage return and not cut to the width.
  std::string Render();

 private:
  void Draw();

  const castore::UploadCounters& counters_;
  const int fd_;
  const std::function<int()> width_;
  const std::function<Clock::time_point()> now_;
  const std::chrono::milliseconds interval_;

  // Guards the drawing state below and the writes to fd_.
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool started_ = false;
  bool stopped_ = false;
  Clock::time_point start_time_{};
  size_t drawn_ = 0;  // length of the line on the screen
  std::jthread redraw_;
};

// A line on standard error for an upload counted by `counters`, or null: none with `quiet` and
// none unless standard error is a terminal. Not started.
std::unique_ptr<UploadLine> NewUploadLine(const castore::UploadCounters& counters, bool quiet);

// A byte count in binary units with one decimal: "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB".
std::string FormatBytes(uint64_t n);

}  // namespace qel::cmd
