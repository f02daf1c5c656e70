/*
 * Keeps one status line on the terminal during an upload and wipes it at the end. The upload
 * changes the shared counters; Render turns them into text, and Draw cuts that to the terminal's
 * width and writes it over the line before. Start draws once and launches a thread that repeats
 * Draw, and Stop joins the thread before it blanks the line. The mutex covers the drawing state
 * and the writes, not the counters.
 */
#include "qel/progress/upload_line.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include "qel/base/core/io.hpp"

namespace qel::cmd {
namespace {

// Relaxed loads are enough for display: each counter is read whole, but the numbers in one line
// may come from slightly different moments.
uint64_t Load(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

int StderrWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) {
    return 0;
  }
  return ws.ws_col;
}

}  // namespace

UploadLine::UploadLine(const castore::UploadCounters& counters, int fd, std::function<int()> width,
                       std::function<Clock::time_point()> now, std::chrono::milliseconds interval)
    : counters_(counters),
      fd_(fd),
      width_(std::move(width)),
      now_(std::move(now)),
      interval_(interval) {}

UploadLine::~UploadLine() { Stop(); }

void UploadLine::Start() {
  {
    std::scoped_lock lock(mu_);
    if (started_) {
      return;
    }
    started_ = true;
    start_time_ = now_();
  }
  Draw();
  redraw_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      // Waits the interval, or less when Stop asks the thread to end.
      wake_.wait_for(lock, stop, interval_, [] { return false; });
      if (stop.stop_requested()) {
        break;
      }
      lock.unlock();
      Draw();
      lock.lock();
    }
  });
}

void UploadLine::Stop() {
  // The thread is joined before mu_ is taken, since it needs mu_ to leave its wait; holding the
  // lock here would deadlock.
  redraw_.request_stop();
  if (redraw_.joinable()) {
    redraw_.join();
  }
  std::scoped_lock lock(mu_);
  // A Stop before Start leaves stopped_ false, so a later Start still works.
  if (!started_ || stopped_) {
    return;
  }
  stopped_ = true;
  std::string blank = "\r" + std::string(drawn_, ' ') + "\r";
  // The line is decoration: a failed write to standard error must not fail the push.
  (void)FdSink(fd_, "progress line")
      .Write(ByteSpan(reinterpret_cast<const uint8_t*>(blank.data()), blank.size()));
  drawn_ = 0;
}

std::string UploadLine::Render() {
  Clock::time_point start;
  {
    std::scoped_lock lock(mu_);
    start = start_time_;
  }
  const uint64_t read = Load(counters_.bytes_read);
  // The first draw can fall on the same clock reading as the start, so a rate of 0 stands in for a
  // division by zero. 50 MiB read in 2 s gives "25.0 MiB/s".
  const double seconds = std::chrono::duration<double>(now_() - start).count();
  const uint64_t rate =
      seconds > 0 ? static_cast<uint64_t>(static_cast<double>(read) / seconds) : 0;
  return fmt::format("Pushing: {} read, {} chunks new, {} stored, {} uploaded, {}/s",
                     FormatBytes(read), Load(counters_.chunks_new), Load(counters_.chunks_reused),
                     FormatBytes(Load(counters_.bytes_uploaded)), FormatBytes(rate));
}

void UploadLine::Draw() {
  std::string line = Render();
  const int width = width_();
  // On 80 columns a line of 80 or more is cut to 79; widths 0 and 1 leave it whole.
  if (width > 1 && line.size() >= static_cast<size_t>(width)) {
    line.resize(static_cast<size_t>(width - 1));
  }
  std::scoped_lock lock(mu_);
  if (stopped_) {
    return;
  }
  std::string out = "\r" + line;
  // A shorter line than the one before leaves none of the old one behind.
  if (line.size() < drawn_) {
    out.append(drawn_ - line.size(), ' ');
  }
  // Holds the longest length drawn so far, which is what Stop has to blank. After lines of 70 and
  // 66 characters it stays 70, and the second was padded with four spaces.
  drawn_ = std::max(drawn_, line.size());
  (void)FdSink(fd_, "progress line")
      .Write(ByteSpan(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

std::unique_ptr<UploadLine> NewUploadLine(const castore::UploadCounters& counters, bool quiet) {
  if (quiet || ::isatty(STDERR_FILENO) != 1) {
    return nullptr;
  }
  return std::make_unique<UploadLine>(counters, STDERR_FILENO, StderrWidth,
                                      [] { return UploadLine::Clock::now(); });
}

std::string FormatBytes(uint64_t n) {
  if (n < 1024) {
    return fmt::format("{} B", n);
  }
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024.0;
  size_t unit = 0;
  // 1536 bytes stop at 1.5 KiB. The largest uint64_t is about 16 EiB, so the table covers the
  // whole range.
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

}  // namespace qel::cmd
