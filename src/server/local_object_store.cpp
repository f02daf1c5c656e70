#include "server/local_object_store.hpp"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <rocksdb/write_buffer_manager.h>

#include <vector>

namespace qel::server {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Memory the engine may hold, whatever the size of the store: the memtables of both column
// families together, and the cache of table blocks (index, filter and data blocks of the small
// records; object bytes bypass it and are read from the blob files through the page cache).
// A memtable of object bytes becomes one blob file when full: larger memtables mean fewer,
// larger blob files, smaller ones less memory during a push.
constexpr size_t kObjectMemtable = 32 * kMiB;
constexpr int kObjectMemtables = 3;  // one filling while the others are flushed
constexpr size_t kMemtableBudget = kObjectMemtable * kObjectMemtables;
constexpr size_t kBlockCache = 16 * kMiB;

// Objects at least this long are kept in blob files; shorter ones (small indexes) stay inline.
constexpr uint64_t kMinBlobSize = 4096;

// Files the engine keeps open at once; the rest of the process (connections) needs the others.
constexpr int kMaxOpenFiles = 512;

constexpr const char* kSizesFamily = "sizes";

std::string SizeRecord(uint64_t size) {
  std::string out(8, '\0');
  for (size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<char>(size >> (8 * i));
  }
  return out;
}

std::optional<uint64_t> ParseSizeRecord(const rocksdb::Slice& record) {
  if (record.size() != 8) {
    return std::nullopt;
  }
  uint64_t size = 0;
  for (size_t i = 0; i < 8; ++i) {
    size |= uint64_t{static_cast<uint8_t>(record[i])} << (8 * i);
  }
  return size;
}

rocksdb::Slice AsSlice(ByteSpan data) {
  return rocksdb::Slice(reinterpret_cast<const char*>(data.data()), data.size());
}

rocksdb::WriteOptions Durable() {
  rocksdb::WriteOptions options;
  options.sync = true;
  return options;
}

}  // namespace

struct LocalObjectStore::Engine {
  std::unique_ptr<rocksdb::DB> db;
  // Owned by db; destroyed through it before db closes.
  rocksdb::ColumnFamilyHandle* bytes = nullptr;
  rocksdb::ColumnFamilyHandle* sizes = nullptr;

  ~Engine() {
    if (db) {
      if (sizes != nullptr) {
        db->DestroyColumnFamilyHandle(sizes);
      }
      if (bytes != nullptr) {
        db->DestroyColumnFamilyHandle(bytes);
      }
      db->Close();
    }
  }

  void AddObject(rocksdb::WriteBatch& batch, const rocksdb::Slice& name,
                 const rocksdb::Slice& data, rocksdb::Status& status) const {
    if (status.ok()) {
      status = batch.Put(bytes, name, data);
    }
    if (status.ok()) {
      status = batch.Put(sizes, name, SizeRecord(data.size()));
    }
  }
};

Result<std::unique_ptr<LocalObjectStore>> LocalObjectStore::Open(
    const std::filesystem::path& dir) {
  auto cache = rocksdb::NewLRUCache(kBlockCache);
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = cache;
  table.cache_index_and_filter_blocks = true;
  table.pin_l0_filter_and_index_blocks_in_cache = true;
  // Most lookups are of chunks not stored yet (every upload asks first): a filter answers them
  // without reading a block.
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  auto table_factory =
      std::shared_ptr<rocksdb::TableFactory>(rocksdb::NewBlockBasedTableFactory(table));

  rocksdb::DBOptions db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  db_options.max_background_jobs = 2;
  db_options.max_open_files = kMaxOpenFiles;
  db_options.keep_log_file_num = 3;
  db_options.max_log_file_size = 4 * kMiB;
  db_options.write_buffer_manager =
      std::make_shared<rocksdb::WriteBufferManager>(kMemtableBudget);

  rocksdb::ColumnFamilyOptions bytes_options;
  bytes_options.table_factory = table_factory;
  bytes_options.write_buffer_size = kObjectMemtable;
  bytes_options.max_write_buffer_number = kObjectMemtables;
  bytes_options.enable_blob_files = true;
  bytes_options.min_blob_size = kMinBlobSize;
  // Chunks are compressed already and indexes are small.
  bytes_options.compression = rocksdb::kNoCompression;
  bytes_options.blob_compression_type = rocksdb::kNoCompression;
  bytes_options.level_compaction_dynamic_level_bytes = true;

  rocksdb::ColumnFamilyOptions sizes_options;
  sizes_options.table_factory = table_factory;
  sizes_options.write_buffer_size = 4 * kMiB;
  sizes_options.max_write_buffer_number = 2;
  sizes_options.compression = rocksdb::kNoCompression;
  sizes_options.level_compaction_dynamic_level_bytes = true;

  std::vector<rocksdb::ColumnFamilyDescriptor> families = {
      {rocksdb::kDefaultColumnFamilyName, bytes_options}, {kSizesFamily, sizes_options}};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(db_options, dir.string(), families, &handles, &db);
  if (!s.ok()) {
    return Errorf("cannot open the object store in {}: {}", dir.string(), s.ToString());
  }
  auto engine = std::make_unique<Engine>();
  engine->db.reset(db);
  engine->bytes = handles.at(0);
  engine->sizes = handles.at(1);
  return std::unique_ptr<LocalObjectStore>(new LocalObjectStore(std::move(engine)));
}

LocalObjectStore::LocalObjectStore(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

LocalObjectStore::~LocalObjectStore() = default;

Result<void> LocalObjectStore::Publish(const std::string& name, ByteSpan data) {
  rocksdb::WriteBatch batch;
  rocksdb::Status s;
  engine_->AddObject(batch, name, AsSlice(data), s);
  if (s.ok()) {
    s = engine_->db->Write(Durable(), &batch);
  }
  if (!s.ok()) {
    return Errorf("storing {}: {}", name, s.ToString());
  }
  return {};
}

Result<void> LocalObjectStore::PublishAll(std::span<const NamedObject> objects) {
  rocksdb::WriteBatch batch;
  rocksdb::Status s;
  for (const NamedObject& o : objects) {
    engine_->AddObject(batch, o.name, o.data, s);
  }
  if (s.ok()) {
    s = engine_->db->Write(Durable(), &batch);
  }
  if (!s.ok()) {
    return Errorf("storing {} objects: {}", objects.size(), s.ToString());
  }
  return {};
}

Result<std::optional<std::string>> LocalObjectStore::Read(const std::string& name,
                                                          uint64_t max_size) const {
  rocksdb::PinnableSlice value;
  rocksdb::Status s = engine_->db->Get(rocksdb::ReadOptions(), engine_->bytes, name, &value);
  if (s.IsNotFound()) {
    return std::nullopt;
  }
  if (!s.ok()) {
    return Errorf("reading {}: {}", name, s.ToString());
  }
  if (value.size() > max_size) {
    return Errorf("{} is larger than {} bytes", name, max_size);
  }
  return value.ToString();
}

Result<std::optional<uint64_t>> LocalObjectStore::Size(const std::string& name) const {
  rocksdb::PinnableSlice record;
  rocksdb::Status s = engine_->db->Get(rocksdb::ReadOptions(), engine_->sizes, name, &record);
  if (s.IsNotFound()) {
    return std::nullopt;
  }
  if (!s.ok()) {
    return Errorf("checking {}: {}", name, s.ToString());
  }
  auto size = ParseSizeRecord(record);
  if (!size) {
    return Errorf("checking {}: damaged size record", name);
  }
  return size;
}

Result<void> LocalObjectStore::Remove(const std::string& name) {
  rocksdb::WriteBatch batch;
  rocksdb::Status s = batch.Delete(engine_->bytes, name);
  if (s.ok()) {
    s = batch.Delete(engine_->sizes, name);
  }
  if (s.ok()) {
    s = engine_->db->Write(Durable(), &batch);
  }
  if (!s.ok()) {
    return Errorf("removing {}: {}", name, s.ToString());
  }
  return {};
}

Result<void> LocalObjectStore::List(std::string_view prefix, const ListFn& each) const {
  std::unique_ptr<rocksdb::Iterator> it(
      engine_->db->NewIterator(rocksdb::ReadOptions(), engine_->sizes));
  rocksdb::Slice start(prefix.data(), prefix.size());
  for (it->Seek(start); it->Valid() && it->key().starts_with(start); it->Next()) {
    std::string_view name(it->key().data(), it->key().size());
    auto size = ParseSizeRecord(it->value());
    if (!size) {
      return Errorf("listing {}: damaged size record", name);
    }
    QEL_TRY(each(name, *size));
  }
  if (!it->status().ok()) {
    return Errorf("listing objects: {}", it->status().ToString());
  }
  return {};
}

}  // namespace qel::server
