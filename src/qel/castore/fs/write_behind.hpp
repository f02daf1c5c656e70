#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "qel/base/core/io.hpp"

namespace qel::castore {

// Starts the disk writes of what an extraction wrote, on a thread of its own, while the
// extraction goes on.
//
// An extraction flushes the whole file system before it records the version. Left to the
// kernel, the writing of a gigabyte starts only then, and the download waits for all of it with
// both processors idle; started as each file's contents are written, it overlaps with the
// transfer and the flush at the end finds little left to do. Nothing here is needed for
// durability (the final flush gives that, and reports any write error): a range that cannot be
// queued or started is simply left to it.
class WriteBehind {
 public:
  // What is done with each range on the thread: by default the kernel is asked to start
  // writing it out (sync_file_range), without waiting.
  using StartFn = std::function<void(int fd, uint64_t offset, uint64_t length)>;
  static void StartWriting(int fd, uint64_t offset, uint64_t length);

  explicit WriteBehind(StartFn start = StartWriting);
  // Stops the thread; ranges still queued are dropped.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Ranges waiting at most: each holds a descriptor, and a thread that falls behind this far
  // gains nothing from more.
  static constexpr size_t kMaxQueued = 64;

  // Queues the writing of `length` bytes at `offset` of the file `fd` is open on (a descriptor
  // of its own, which is closed once done). Never waits: with too many ranges queued already,
  // this one is dropped.
  void Add(UniqueFd fd, uint64_t offset, uint64_t length);

  // Closes `fd` on the thread. A replaced file whose last descriptor is closed there is freed
  // there too (its blocks and cached pages: tens of milliseconds for a hundred megabytes), off
  // the caller's path. With too many ranges queued already, it is closed here instead.
  void Dispose(UniqueFd fd);

 private:
  struct Range {
    UniqueFd fd;
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: only to be closed
  };
  void Run(const std::stop_token& stop);

  const StartFn start_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Range> queue_;
  std::jthread thread_;  // last: it starts in the constructor and uses the members above
};

// Writes to a file descriptor it does not own and hands every `step` bytes written, and the
// rest when Finish is called, to a WriteBehind.
class WriteBehindSink final : public ByteSink {
 public:
  WriteBehindSink(int fd, std::string name, WriteBehind& behind, uint64_t step)
      : fd_(fd), out_(fd, std::move(name)), behind_(behind), step_(step) {}
  Result<void> Write(ByteSpan data) override;
  // Hands what was written since the last hand-over.
  void Finish();

 private:
  void HandOver();

  int fd_;
  FdSink out_;
  WriteBehind& behind_;
  const uint64_t step_;
  uint64_t written_ = 0;
  uint64_t handed_ = 0;
};

}  // namespace qel::castore
