#pragma once

#include <cstdint>
#include <filesystem>

#include "server/config.hpp"

#include "qel/base/core/error.hpp"

namespace qel::server {

// What one run of MoveToRemoteStores did.
struct MoveUp {
  uint64_t repositories = 0;  // records added to the database by this run
  uint64_t versions = 0;
  uint64_t objects = 0;  // objects copied into the bucket by this run
  uint64_t bytes = 0;    // their total size
  uint64_t present = 0;  // objects found in the bucket already
};

// Copies what the data directory `data_dir` keeps locally into the remote stores `config`
// names: its objects into the bucket (config.objects), recording every chunk in the catalogue
// the servers will use, and its catalogue into the PostgreSQL database (config.database).
// Objects go first and records after, so that a version in the database always finds its
// objects. An object already in the bucket at its size is not copied again, nor a record
// already in the database: a run interrupted at any point is finished by running it again. The
// data directory is left as it was; objects still kept one file each are first moved into its
// object store. Holds the data directory's lock while it runs. Fails with "nothing to move:
// the configuration names no database and no bucket" when neither store is remote.
Result<MoveUp> MoveToRemoteStores(const std::filesystem::path& data_dir,
                                  const ServerConfig& config);

}  // namespace qel::server
