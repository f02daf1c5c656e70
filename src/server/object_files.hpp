#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"

namespace qel::server {

// Objects (chunks and indexes) kept as files below one root directory: the layout of data
// directories written by earlier versions of the server, read by the migration into the object
// store (and written by its tests, to make such directories the way those versions did).
//
// An object becomes visible only complete: it is written to a temporary file in `<root>/tmp`,
// flushed to disk, and renamed into place, and the rename is flushed too before Publish returns.
// A crash therefore leaves either the whole object or none, plus at most some temporary files,
// which Open removes. Relative names are trusted: callers build them from checked parts only.
// All methods may be called from any thread at once.
//
// Flushing is group-committed: one background thread flushes the whole filesystem (syncfs) in
// rounds, renames the objects whose contents the round made durable, and answers those whose
// renames the round made durable. Flushing each file and directory on its own cost several
// synchronous disk writes per chunk, more CPU than verifying and storing the chunk itself, while
// a round costs one flush however many uploads it carries. On a filesystem shared with heavy
// writers a round also waits for their data.
class ObjectFiles {
 public:
  // Uses `root`, creating it and its tmp directory when needed, and removes leftover temporary
  // files of an earlier run. Fails with "cannot prepare <dir>: <reason>".
  static Result<ObjectFiles> Open(std::filesystem::path root);

  // Publishes `data` under `name` (a relative path such as "chunks/a.b.c/0000/<hex>.cacnk"),
  // creating parent directories; an existing object of that name is replaced atomically.
  // Fails with "storing <name>: <reason>"; nothing is visible under `name` then.
  Result<void> Publish(const std::string& name, ByteSpan data) const;

  // The contents of object `name`, or nullopt when there is none. Objects larger than
  // `max_size` fail with "<name> is larger than <max_size> bytes".
  Result<std::optional<std::string>> Read(const std::string& name, uint64_t max_size) const;

  // Whether object `name` exists.
  Result<bool> Exists(const std::string& name) const;

  // Removes object `name`; an absent object is not an error.
  Result<void> Remove(const std::string& name) const;

  // The number of temporary files currently in the tmp directory.
  Result<size_t> CountTemporary() const;

  const std::filesystem::path& root() const { return root_; }

 private:
  class Committer;

  ObjectFiles(std::filesystem::path root, std::shared_ptr<Committer> committer);

  std::filesystem::path root_;
  std::shared_ptr<Committer> committer_;
};

}  // namespace qel::server
