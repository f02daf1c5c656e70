#include "server/object_store.hpp"

#include <array>
#include <system_error>

#include "server/diag.hpp"
#include "server/pack_object_store.hpp"
#include "server/verify.hpp"

namespace qel::server {

// The entries of a data directory that kept its objects as files: indexes, chunks and the
// temporary files of publications in progress (created at every start, so even a directory
// without objects shows it).
constexpr std::array<const char*, 3> kFileLayoutEntries = {"index", "chunks", "tmp"};

void ObjectStore::PublishCheckedLater(const std::string& name, ByteSpan data, SharedBytes plain,
                                      const castore::ChunkID& id, PublishedFn done) {
  if (auto ok = CheckChunkHash(id, plain); !ok) {
    done(Fail(std::move(ok).error()));
    return;
  }
  PublishLater(name, data, std::move(done));
}

// Without a conditional removal, a store that can only remove an object by name may remove a
// copy stored after the damaged one was read; a publication of the name after the removal is
// kept. Chunk uploads publish a name only after finding it absent, which the removal precedes.
Result<ObjectStore::Checked> ObjectStore::CheckObject(const std::string& name, uint64_t max_size,
                                                      const JudgeFn& judge) {
  QEL_TRY_ASSIGN(std::optional<std::string> bytes, Read(name, max_size));
  if (!bytes) {
    return Checked::kAbsent;
  }
  auto why = judge(ByteSpan(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!why) {
    return Checked::kIntact;
  }
  Diag("taking {} out of service: {}", name, *why);
  QEL_TRY(Remove(name));
  return Checked::kDamaged;
}

Result<std::optional<ObjectStore::Sendable>> ObjectStore::ReadForSending(const std::string& name,
                                                                         uint64_t max_size) const {
  QEL_TRY_ASSIGN(std::optional<std::string> bytes, Read(name, max_size));
  if (!bytes) {
    return std::nullopt;
  }
  Sendable out;
  out.size = bytes->size();
  out.bytes = std::move(*bytes);
  return out;
}

Result<void> CheckObjectLayout(const std::filesystem::path& data_dir) {
  for (const char* entry : kFileLayoutEntries) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(data_dir / entry, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Errorf("cannot inspect {}: {}", (data_dir / entry).string(), ec.message());
    }
    if (std::filesystem::exists(status)) {
      return Errorf(
          "data directory {0} keeps its objects as one file each, the layout of earlier versions; "
          "stop every qel-server using it and run once: qel-server migrate --data {0}",
          data_dir.string());
    }
  }
  return {};
}

Result<std::unique_ptr<ObjectStore>> OpenObjectStore(const std::filesystem::path& data_dir) {
  QEL_TRY(CheckObjectLayout(data_dir));
  QEL_TRY_ASSIGN(auto store, PackObjectStore::Open(data_dir / "objects"));
  return std::unique_ptr<ObjectStore>(std::move(store));
}

}  // namespace qel::server
