/*
 * Draws a one-line progress bar and rewrites it in place from a background thread. Add and Set
 * change atomic counters without taking the mutex; Render builds the line from them and Draw
 * writes it behind a carriage return. Start draws once and launches the thread, while Finish joins
 * it, draws the last line with the total time and adds a line break. A non-zero total has to be
 * set before Start for the percentage and time left to appear.
 */
#include "qel/progress/progress_bar.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "qel/base/core/io.hpp"

namespace qel::cmd {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

}  // namespace

TermBar::TermBar(std::string prefix, int fd, std::function<int()> width,
                 std::function<Clock::time_point()> now)
    : prefix_(std::move(prefix)), fd_(fd), width_(std::move(width)), now_(std::move(now)) {}

TermBar::~TermBar() {
  redraw_.request_stop();
  if (redraw_.joinable()) {
    redraw_.join();
  }
}

// Returns the count after the addition. Adding 0 leaves the time of the last change alone, because
// Render measures the average step up to that time.
int64_t TermBar::Add(int64_t n) {
  int64_t v = current_.fetch_add(n) + n;
  if (n != 0) {
    last_change_ticks_.store(now_().time_since_epoch().count());
  }
  return v;
}

void TermBar::Set(int64_t n) {
  if (current_.exchange(n) != n) {
    last_change_ticks_.store(now_().time_since_epoch().count());
  }
}

void TermBar::Start() {
  {
    std::scoped_lock lock(mu_);
    if (started_) {
      return;
    }
    StartLocked();
  }
  Draw();
  redraw_ = std::jthread([this](std::stop_token stop) { RedrawLoop(std::move(stop)); });
}

// Steps counted before the start stay out of the average through start_count_. show_numbers_ is
// fixed here: a total that arrives later fills the bar but brings no percentage or time left.
void TermBar::StartLocked() {
  started_ = true;
  start_time_ = now_();
  start_count_ = current_.load();
  show_numbers_ = total_.load() != 0;
}

void TermBar::RedrawLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Waits the interval, or less when Finish asks the loop to stop.
    wake_.wait_for(lock, stop, kRedrawInterval, [] { return false; });
    if (stop.stop_requested()) {
      break;
    }
    // Draw locks mu_ itself and std::mutex is not recursive, so the lock is released around the
    // call.
    lock.unlock();
    Draw();
    lock.lock();
  }
}

void TermBar::Finish() {
  if (finished_.exchange(true)) {
    return;
  }
  // The join comes before drawn_final_ is set, so no periodic redraw can follow the final line.
  // mu_ must not be held here, because the loop needs it to return from its wait.
  redraw_.request_stop();
  if (redraw_.joinable()) {
    redraw_.join();
  }
  {
    std::scoped_lock lock(mu_);
    if (!started_) {
      StartLocked();
    }
    finish_time_ = now_();
    drawn_final_ = true;
  }
  Draw();
  std::scoped_lock lock(mu_);
  (void)FdSink(fd_, "progress bar").Write(ByteSpan(reinterpret_cast<const uint8_t*>("\n"), 1));
}

std::string TermBar::Render() {
  std::scoped_lock lock(mu_);
  const auto now = now_();
  const int64_t count = current_.load();
  const int64_t total = total_.load();
  // A change made before Start counts as made at the start, so the time spent on steps is not
  // negative.
  const auto last_change =
      std::max(start_time_, Clock::time_point(Clock::duration(last_change_ticks_.load())));

  std::string tail;
  if (show_numbers_ && total != 0) {
    tail =
        fmt::format(" {:6.2f}%", 100.0 * static_cast<double>(count) / static_cast<double>(total));
  }
  if (drawn_final_) {
    tail += " " + FormatDuration(
                      std::chrono::duration_cast<std::chrono::seconds>(finish_time_ - start_time_));
  } else if (show_numbers_ && total != 0 && count != start_count_) {
    // Average time per step so far, times the steps missing, less the time since the last step.
    auto per_step = (last_change - start_time_) / (count - start_count_);
    // Started at 0 with 50 of 200 steps done in 10 s, a step takes 0.2 s and the other 150 need 30
    // s; 2 s after the last step, 28 s are left. Zero or less is not shown.
    auto left = per_step * (total - count) - (now - last_change);
    if (left > Clock::duration::zero()) {
      tail += " " + FormatTimeLeft(std::chrono::duration_cast<std::chrono::seconds>(left));
    }
  }

  const int width = width_();
  if (width <= 0) {
    return prefix_ + tail;
  }
  // The bar takes every column the other parts leave.
  int inner = width - static_cast<int>(prefix_.size() + tail.size()) - 2;
  if (inner < 0) {
    inner = 0;
  }
  int filled = 0;
  // With 20 columns inside the brackets and a total of 300, a count of 1 gives (20 + 299) / 300 =
  // 1 mark, and 150 gives 10, drawn as nine "=" and a ">". The cap holds when the count passes the
  // total.
  if (total > 0 && count > 0) {
    // Rounded up: any progress shows at least one mark.
    int64_t f = (count * inner + total - 1) / total;
    filled = static_cast<int>(std::min<int64_t>(f, inner));
  }
  std::string bar = "[";
  if (filled == inner) {
    bar.append(static_cast<size_t>(filled), '=');
  } else if (filled > 0) {
    bar.append(static_cast<size_t>(filled - 1), '=');
    bar += '>';
  }
  bar.append(static_cast<size_t>(inner - filled), '-');
  bar += ']';
  std::string line = prefix_ + bar + tail;
  if (static_cast<int>(line.size()) < width) {
    line.append(static_cast<size_t>(width) - line.size(), ' ');
  }
  return line;
}

void TermBar::Draw() {
  std::string line = "\r" + Render();
  std::scoped_lock lock(mu_);
  // The bar is decoration: a failed write to standard error must not fail the extraction.
  (void)FdSink(fd_, "progress bar")
      .Write(ByteSpan(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

// 90061 s becomes "1d1h01m01s"; once there are days, the hours are printed even when 0.
std::string FormatTimeLeft(std::chrono::seconds left) {
  int64_t s = left.count();
  int64_t days = s / 86400;
  int64_t hours = s / 3600 % 24;
  int64_t minutes = s / 60 % 60;
  int64_t seconds = s % 60;
  std::string out;
  if (days > 0) {
    out += fmt::format("{}d", days);
  }
  if (days > 0 || hours > 0) {
    out += fmt::format("{}h", hours);
  }
  out += fmt::format("{:02}m{:02}s", minutes, seconds);
  return out;
}

std::string FormatDuration(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s < 60) {
    return fmt::format("{}s", s);
  }
  if (s < 3600) {
    return fmt::format("{}m{}s", s / 60, s % 60);
  }
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

int ControllingTerminalWidth() {
  // Asking /dev/tty instead of standard error finds the width even when standard error is
  // redirected.
  UniqueFd tty(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) {
    return 0;
  }
  winsize ws{};
  if (::ioctl(tty.get(), TIOCGWINSZ, &ws) != 0) {
    return 0;
  }
  return ws.ws_col;
}

std::unique_ptr<castore::ProgressBar> NewPBar(const std::string& prefix, bool quiet) {
  if (quiet) {
    return nullptr;
  }
  const char* enabled = std::getenv("QEL_PROGRESSBAR_ENABLED");
  // Only emptiness is tested, so the value "0" forces the bar too.
  bool forced = enabled != nullptr && enabled[0] != '\0';
  if (::isatty(STDERR_FILENO) != 1 && !forced) {
    return nullptr;
  }
  return std::make_unique<ProgressBar>(std::make_unique<TermBar>(
      prefix, STDERR_FILENO, ControllingTerminalWidth, [] { return TermBar::Clock::now(); }));
}

}  // namespace qel::cmd
