#pragma once

#include <atomic>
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

// A one-line terminal progress bar of our own: the visible line is fixed to the character, which
// no packaged component reproduces.
//
//   "\r" prefix "[" "===>----" "]" " %6.02f%%" [" " time left | " " total time after Finish]
//
// The bar part takes the room the other parts leave on the controlling terminal's line and the
// line is padded to that width; with no controlling terminal there is neither bar nor padding.
class TermBar {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to `fd` (not owned). `width` returns the controlling terminal's columns, or 0 when there
  // is none; `now` is the clock. Both are parameters so tests can drive them.
  TermBar(std::string prefix, int fd, std::function<int()> width,
          std::function<Clock::time_point()> now);
  ~TermBar();
  TermBar(const TermBar&) = delete;
  TermBar& operator=(const TermBar&) = delete;

  int64_t Add(int64_t n);
  void Set(int64_t n);
  void SetTotal(int64_t n) { total_.store(n); }
  int64_t current() const { return current_.load(); }
  int64_t total() const { return total_.load(); }

  void Start();
  void Finish();

  // The line as it would be drawn now (without the leading carriage return).
  std::string Render();

 private:
  void Draw();
  // Marks the bar started now, from the current count; mu_ is held.
  void StartLocked();
  void RedrawLoop(std::stop_token stop);

  const std::string prefix_;
  const int fd_;
  const std::function<int()> width_;
  const std::function<Clock::time_point()> now_;

  std::atomic<int64_t> current_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<bool> finished_{false};
  // Clock reading of the last change of the count, in clock ticks since its epoch.
  std::atomic<Clock::rep> last_change_ticks_{0};

  // Guards the drawing state below and the writes to fd_.
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool started_ = false;
  bool show_numbers_ = true;  // false when the total was 0 at Start
  Clock::time_point start_time_{};
  int64_t start_count_ = 0;
  Clock::time_point finish_time_{};
  bool drawn_final_ = false;
  std::jthread redraw_;
};

// The front end's progress bar: the extraction engine's interface over a TermBar.
class ProgressBar : public castore::ProgressBar {
 public:
  explicit ProgressBar(std::unique_ptr<TermBar> bar) : bar_(std::move(bar)) {}
  int64_t Add(int64_t n) override { return bar_->Add(n); }
  void Finish() override { bar_->Finish(); }
  int64_t Increment() override { return bar_->Add(1); }
  void Set(int64_t n) override { bar_->Set(n); }
  void SetTotal(int64_t n) override { bar_->SetTotal(n); }
  void Start() override { bar_->Start(); }
  Result<size_t> Write(ByteSpan b) override {
    bar_->Add(static_cast<int64_t>(b.size()));
    return b.size();
  }

 private:
  std::unique_ptr<TermBar> bar_;
};

// Columns of the controlling terminal (/dev/tty), or 0 when there is none.
int ControllingTerminalWidth();

// A bar on standard error, or null: none with `quiet`, none unless standard error is a terminal or
// QEL_PROGRESSBAR_ENABLED is set to any non-empty value. The bar is not started.
std::unique_ptr<castore::ProgressBar> NewPBar(const std::string& prefix, bool quiet);

// "%02dm%02ds" preceded by "%dh" and "%dd" when that long.
std::string FormatTimeLeft(std::chrono::seconds left);
// Hours, minutes and seconds in the usual short notation: "0s", "5s", "1m5s", "2h0m1s".
std::string FormatDuration(std::chrono::seconds d);

}  // namespace qel::cmd
