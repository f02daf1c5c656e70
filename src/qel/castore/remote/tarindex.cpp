#include "qel/castore/remote/tarindex.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "qel/base/concurrency/pipe.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/fs/tar.hpp"
#include "qel/castore/remote/chunkstorage.hpp"

namespace qel::castore {

Result<Index> TarIndex(const Context& ctx, FilesystemReader& fs, WriteStore& ws, int n,
                       UploadCounters* counters) {
  // Without buffer: the archive flows into the chunker as it is made.
  auto [archive_out, archive_in] = Pipe(ctx);
  QEL_TRY_ASSIGN(Chunker chunker, NewChunker(archive_out, kTarIndexChunkSizeMin,
                                             kTarIndexChunkSizeAvg, kTarIndexChunkSizeMax));

  // Written by the archiving thread before it closes the pipe, read here only after the chunk
  // stream has seen the end of the stream (or after the join), so it needs no lock.
  std::optional<Error> tarErr;
  std::jthread archiver([&] {
    if (auto tarred = Tar(ctx, archive_in, fs); !tarred) {
      tarErr = std::move(tarred).error();
    }
    // Always the normal end, so the chunker reaches the end of the stream even after a failure;
    // the failure itself is reported below.
    archive_in.Close();
  });

  auto index = ChunkStream(ctx, std::move(chunker), ws, n, counters);
  if (!index) {
    // The archiver may be blocked writing into the pipe: its next write now fails, so it ends.
    archive_out.CloseWithError(index.error());
    archiver.join();
    return std::unexpected(std::move(index).error());
  }
  archiver.join();
  if (tarErr) {
    return std::unexpected(std::move(*tarErr));
  }
  index->Index.FeatureFlags |= TarFeatureFlags;
  return index;
}

}  // namespace qel::castore
