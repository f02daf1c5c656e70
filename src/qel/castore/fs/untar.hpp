#pragma once

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/fs/filesystem.hpp"

namespace qel::castore {

// Extracts the one archive that `src` holds: decodes its nodes in archive order (every
// directory before its contents) and hands each to the matching `writer` operation.
//
// At the end of the archive calls `writer.Finish` and returns its result; Finish is not called
// after any failure. Errors: the decoder's (an archive cut off inside an open directory is
// "unexpected EOF"); the first failing writer operation's (everything written before it stays);
// Interrupted when `ctx` is cancelled, noticed before each node (a context cancelled before the
// start writes nothing). Runs in the caller's
// thread and calls `writer` from it only.
Result<void> UnTar(const Context& ctx, ByteSource& src, FilesystemWriter& writer);

// Told about every node an extraction decodes, with where the node sits in the archive stream
// (ArchiveDecoder::NodeOffset and NodeEnd), before the writer gets it. Must not read a file's
// `Data`: the writer reads it.
class NodeObserver {
 public:
  virtual ~NodeObserver() = default;
  virtual void Seen(const Node& node, uint64_t offset, uint64_t end) = 0;
};

// UnTar that also shows every node to `observer` (may be null).
Result<void> UnTar(const Context& ctx, ByteSource& src, FilesystemWriter& writer,
                   NodeObserver* observer);

}  // namespace qel::castore
