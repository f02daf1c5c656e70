/*
 * Starts the disk writes of freshly written file ranges early, on a thread of its own, so that the
 * writing thread need not do it. The sink counts bytes and queues a range once enough have
 * gathered; Run takes ranges off the queue, which `mu_` guards, and starts them outside the lock.
 */
#include "qel/castore/fs/write_behind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace qel::castore {

void WriteBehind::StartWriting(int fd, uint64_t offset, uint64_t length) {
  // Only starts the writes; failures show in the flush that follows the extraction.
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

WriteBehind::WriteBehind(StartFn start)
    : start_(std::move(start)), thread_([this](const std::stop_token& stop) { Run(stop); }) {}

WriteBehind::~WriteBehind() {
  thread_.request_stop();
  thread_.join();
}

void WriteBehind::Add(UniqueFd fd, uint64_t offset, uint64_t length) {
  if (!fd.valid() || length == 0) {
    return;
  }
  {
    std::scoped_lock lock(mu_);
    // A full queue drops the range instead of blocking the caller: the data is already written,
    // and only the early start is lost.
    if (queue_.size() >= kMaxQueued) {
      return;
    }
    queue_.push_back(Range{std::move(fd), offset, length});
  }
  ready_.notify_one();
}

void WriteBehind::Dispose(UniqueFd fd) {
  if (!fd.valid()) {
    return;
  }
  {
    std::scoped_lock lock(mu_);
    if (queue_.size() >= kMaxQueued) {
      return;
    }
    // A zero length makes Run skip `start_` and merely drop the descriptor, on its own thread.
    queue_.push_back(Range{std::move(fd), 0, 0});
  }
  ready_.notify_one();
}

void WriteBehind::Run(const std::stop_token& stop) {
  for (;;) {
    Range r;
    {
      std::unique_lock lock(mu_);
      // A stop ends the thread even with ranges queued (the wait alone would still hand them
      // out).
      if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); }) || stop.stop_requested()) {
        return;
      }
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    if (r.length > 0) {
      start_(r.fd.get(), r.offset, r.length);
    }
  }
}

Result<void> WriteBehindSink::Write(ByteSpan data) {
  QEL_TRY(out_.Write(data));
  written_ += data.size();
  if (written_ - handed_ >= step_) {
    HandOver();
  }
  return {};
}

void WriteBehindSink::Finish() {
  if (written_ > handed_) {
    HandOver();
  }
}

void WriteBehindSink::HandOver() {
  // The duplicate lets the caller close `fd_` while the range is still queued.
  behind_.Add(UniqueFd(::fcntl(fd_, F_DUPFD_CLOEXEC, 0)), handed_, written_ - handed_);
  handed_ = written_;
}

}  // namespace qel::castore
