#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/base/core/error.hpp"

namespace qel::server {

// What a salvage did.
struct SalvageReport {
  // The packs whose record areas were damaged, salvaged now.
  std::vector<std::string> packs;
  // Objects recorded in those packs that checked and stay in service.
  uint64_t kept = 0;
  // Names recorded in them whose objects did not check, or whose records did not parse far
  // enough to be trusted with a name; dropped.
  std::vector<std::string> dropped;
  // Removals recorded in them that stay in force.
  uint64_t removals = 0;
  // The pack that took over their records; 0 when nothing was salvaged.
  uint64_t records_pack = 0;
};

// Salvages every pack of the local object store in `dir` (the "objects" directory of a data
// directory) whose record area is damaged, the packs a start refuses: every record of such a
// pack that can still be read is tried, and each object it names is kept if its bytes check
// (against the checksum the record holds; a chunk also against its name, by decoding and
// hashing it). The records that win over the rest of the store are written anew into a pack of
// their own, and a mark beside each salvaged pack ("<number>.salvaged") tells later starts to
// read its bytes but no longer its record area. Nothing already in a pack is written over. Run
// with no server using the store (the caller holds the data directory's lock); safe to run
// again if interrupted. A store without damage is left as it is. Fails with "salvaging <dir>:
// <reason>".
Result<SalvageReport> SalvagePacks(const std::filesystem::path& dir);

}  // namespace qel::server
