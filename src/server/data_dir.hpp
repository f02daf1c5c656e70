#pragma once

#include <cstdint>
#include <filesystem>

#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"

// The data directory as a whole: the lock that keeps one qel-server (or one migration) on it at a
// time, and the one-shot move of objects kept as files into the object store.
namespace qel::server {

// Creates `data_dir` when missing and takes the exclusive lock on "<data_dir>/lock", held for as
// long as the returned descriptor is open. Fails with "cannot create data directory <dir>:
// <reason>", "cannot open <lock>: <reason>", "data directory <dir> is in use by another
// qel-server" or "cannot lock <lock>: <reason>".
Result<UniqueFd> LockDataDirectory(const std::filesystem::path& data_dir);

struct Migration {
  uint64_t objects = 0;  // objects moved into the store by this run
  uint64_t bytes = 0;    // their total size
  bool needed = false;   // whether the directory had objects kept as files at all
};

// Moves every object of `data_dir` kept as a file ("index/<id>", "chunks/<repository>/<xxxx>/
// <hex>.cacnk") into the object store, under the same name, and removes the files, their
// directories and the directory of temporary files. Objects are moved in batches: a batch is
// flushed to the store and read back whole before any of its files is removed, so an interrupted
// run loses nothing and a second run finishes the work. Fails with "data directory <dir> does not
// exist", the failures of LockDataDirectory, or, when something other than objects is found,
// "<n> entries below <dir> are not objects and were left in place, the first is <path>".
Result<Migration> MigrateDataDirectory(const std::filesystem::path& data_dir);

}  // namespace qel::server
