#pragma once

#include <cstdint>
#include <optional>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/format/writer.hpp"
#include "qel/castore/fs/filesystem.hpp"

namespace qel::castore {

// Writes the archive of the first node `reader` yields (normally the root of a tree) into
// `sink`, and returns once that node's encoding is complete. Neither the sink nor the reader is
// closed.
//
// The reader must yield nodes depth-first, each directory before its contents: a directory's
// contents are the nodes that follow it whose parent path is the directory's own. Unsupported
// node types (named pipes, sockets) are left out with "skipping '<name>' : unsupported node
// type" on standard error; their file name and goodbye item stay in the parent.
//
// Errors: the reader's errors (also when it yields no node at all); the sink's write errors;
// errors reading or closing a regular file's contents (among them a file whose length changed
// since its status was taken); Interrupted when `ctx` is cancelled, noticed before each node.
// On an error the sink holds an incomplete archive. Runs in the caller's thread; blocks on the
// sink and the reader.
Result<void> Tar(const Context& ctx, ByteSink& sink, FilesystemReader& reader);

// The recursive step behind Tar: encodes `node` (or, when absent, the next node of `reader`)
// with everything below it, and returns the bytes written for it.
Result<int64_t> tar(const Context& ctx, FormatEncoder& encoder, fsBufReader& reader,
                    std::optional<File> node);

}  // namespace qel::castore
