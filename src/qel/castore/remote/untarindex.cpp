#include "qel/castore/remote/untarindex.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "qel/base/concurrency/chan.hpp"
#include "qel/base/concurrency/pipe.hpp"
#include "qel/base/concurrency/task_group.hpp"
#include "qel/castore/fs/untar.hpp"

namespace qel::castore {

namespace {

// Receives one chunk's plain bytes, or its worker's error. The error travels with the chunk so
// that the assembler can end with it: were the queue merely closed, the assembler and the
// extractor could end (with a bare Interrupted) before the failing worker had reported, and the
// group would return that instead of the cause.
using ResultQueue = Chan<Result<SharedBytes>>;

struct requestJob {
  IndexChunk chunk;
  std::shared_ptr<ResultQueue> data;
};

// Runs at scope exit: Finish must be called exactly once, whatever the outcome.
class FinishOnExit {
 public:
  explicit FinishOnExit(ProgressBar* pb) : pb_(pb) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  ~FinishOnExit() {
    if (pb_ != nullptr) {
      pb_->Finish();
    }
  }

 private:
  ProgressBar* pb_;
};

Result<SharedBytes> FetchChunk(Store& s, const requestJob& job) {
  QEL_TRY_ASSIGN(Chunk chunk, s.GetChunk(job.chunk.ID));
  QEL_TRY_ASSIGN(SharedBytes data, chunk.Data());
  if (data.size() != job.chunk.Size) {
    return Errorf("unexpected size for chunk {}", job.chunk.ID.String());
  }
  return data;
}

}  // namespace

Result<void> UnTarIndex(const Context& ctx, FilesystemWriter& fs, Store& s, int n, ProgressBar* pb,
                        const Index& index) {
  if (n < 1) {
    return Errorf("invalid number of workers {}: must be at least 1", n);
  }
  if (pb != nullptr) {
    pb->SetTotal(static_cast<int64_t>(index.Chunks.size()));
    pb->Start();
  }
  FinishOnExit finish(pb);

  Chan<requestJob> requests(0);
  Chan<std::shared_ptr<ResultQueue>> assembly(static_cast<size_t>(n));
  // Set by the assembler once every chunk's bytes have gone into the pipe; without it the
  // extraction did not see the whole archive and cannot count as a success.
  std::atomic<bool> assembled{false};

  TaskGroup group(ctx);
  // Each end is used by one task only and closed by it on every way out, so neither task can
  // wait for ever on the other.
  auto [archive_reader, archive_writer] = Pipe(group.context());

  for (int i = 0; i < n; ++i) {
    group.Go([&](const Context& gctx) -> Result<void> {
      while (auto job = requests.Recv(gctx)) {
        Result<SharedBytes> fetched = FetchChunk(s, *job);
        std::optional<Error> error;
        if (!fetched) {
          error = fetched.error();
        }
        // The one slot is free, so this never blocks; the queue is closed in every case, so the
        // assembler never waits for a chunk that will not come.
        job->data->Send(std::move(fetched), Context());
        job->data->Close();
        if (error) {
          return Fail(std::move(*error));
        }
      }
      return {};
    });
  }

  // Feeder: the only reader of the index.
  group.Go([&](const Context& gctx) -> Result<void> {
    for (const IndexChunk& entry : index.Chunks) {
      auto data = std::make_shared<ResultQueue>(1);
      if (!requests.Send(requestJob{entry, data}, gctx)) {
        break;
      }
      if (!assembly.Send(std::move(data), gctx)) {
        break;
      }
    }
    requests.Close();
    assembly.Close();
    return {};
  });

  // Assembler: the only writer of the pipe.
  group.Go([&](const Context& gctx) -> Result<void> {
    PipeWriter& w = archive_writer;
    size_t written = 0;
    while (auto data = assembly.Recv(gctx)) {
      if (pb != nullptr) {
        pb->Increment();
      }
      auto bytes = (*data)->Recv(gctx);
      if (!bytes) {
        // The group was cancelled: the error that cancelled it is the group's.
        break;
      }
      if (!bytes->has_value()) {
        // The chunk's worker failed; end with its error rather than racing it.
        w.CloseWithError(bytes->error());
        return Fail(std::move(*bytes).error());
      }
      if (auto wr = w.Write((*bytes)->span()); !wr) {
        w.CloseWithError(wr.error());
        return wr;
      }
      ++written;
    }
    if (written == index.Chunks.size()) {
      assembled = true;
      w.Close();
    } else {
      // An incomplete stream must never look like a complete archive to the extractor.
      w.CloseWithError(Error::Interrupted());
    }
    return {};
  });

  // Extractor: the only user of fs.
  group.Go([&](const Context& gctx) -> Result<void> {
    PipeReader& r = archive_reader;
    auto res = UnTar(gctx, r, fs);
    if (!res) {
      r.CloseWithError(res.error());
      return res;
    }
    // Bytes after the end of the archive are refused rather than waited for.
    (void)r.Close();
    return {};
  });

  QEL_TRY(group.Wait());
  if (!assembled) {
    return Fail(Error::Interrupted());
  }
  return {};
}

}  // namespace qel::castore
