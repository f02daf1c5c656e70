// The index and chunk services: named objects fetched with GET or HEAD and stored with PUT.
#include <limits>

#include "server/chunk_names.hpp"
#include "server/diag.hpp"
#include "server/service.hpp"
#include "server/verify.hpp"

#include "qel/castore/chunk/digest.hpp"

namespace qel::server {
namespace {

// Chunks are named by their content and committed indexes never change, so caches may keep
// them for good.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr const char* kOctets = "application/octet-stream";

ByteSpan AsBytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The reply to a stored chunk, the same for every upload: built once.
void ReplyStored(HttpResponse& res) {
  static const HttpResponse kStored = [] {
    HttpResponse r;
    ReplyData(r, nullptr);
    return r;
  }();
  res.status = kStored.status;
  res.body = kStored.body;
  res.headers = kStored.headers;
}

// The reply's body: the object's bytes, or the file range to send them from.
void SetBody(HttpResponse& res, ObjectStore::Sendable object) {
  if (object.file.valid()) {
    res.file = std::move(object.file);
    res.file_offset = object.offset;
    res.file_size = object.size;
  } else {
    res.body = std::move(object.bytes);
  }
}

// True when the request's If-None-Match names `etag` (or is "*").
bool NotModified(const HttpRequest& req, const std::string& etag) {
  std::string wanted = req.Header("If-None-Match");
  return !wanted.empty() && (wanted == "*" || wanted.find(etag) != std::string::npos);
}

}  // namespace

std::string IndexObjectName(std::string_view id) { return fmt::format("index/{}", id); }

std::string ChunkObjectName(const RepoName& repo, std::string_view hex) {
  return fmt::format("chunks/{}/{}/{}.cacnk", repo.Full(), hex.substr(0, 4), hex);
}

void Service::GetIndex(const HttpRequest& req, std::string_view id, HttpResponse& res) {
  auto not_found = [&] { ReplyError(res, 404, fmt::format("index {} not found", Quote(id))); };
  if (!IsVersionIdentifier(id)) {
    not_found();
    return;
  }
  std::string key(id);
  auto record = store_->FindById(key);
  if (!record) {
    ReplyFailure(res, "cannot read the catalogue", record.error(), fmt::format("index {}", key));
    return;
  }
  if (!*record) {
    not_found();
    return;
  }
  bool committed = (*record)->status == kStatusCommitted;
  std::string etag = fmt::format("\"{}\"", key);
  if (committed && NotModified(req, etag)) {
    res.status = 304;
    res.SetHeader("ETag", etag);
    res.SetHeader("Cache-Control", kImmutable);
    return;
  }
  auto body = objects_->ReadForSending(IndexObjectName(key), std::numeric_limits<uint64_t>::max());
  if (!body) {
    ReplyFailure(res, "cannot read the index", body.error(), fmt::format("index {}", key));
    return;
  }
  if (!*body) {
    not_found();
    return;
  }
  res.status = 200;
  SetBody(res, std::move(**body));
  res.SetHeader("Content-Type", kOctets);
  if (committed) {
    res.SetHeader("Cache-Control", kImmutable);
    res.SetHeader("ETag", etag);
  } else {
    // The index of an uncommitted version may still be replaced by a retried push.
    res.SetHeader("Cache-Control", "no-store");
  }
}

void Service::PutIndex(std::string_view id, std::string_view body, HttpResponse& res) {
  if (!IsVersionIdentifier(id)) {
    ReplyError(res, 404, fmt::format("unknown version identifier {}", Quote(id)));
    return;
  }
  // Only its validity matters here; the chunks it names are looked at when it is committed.
  auto parsed = CheckIndex(AsBytes(body));
  if (!parsed) {
    ReplyError(res, 400, parsed.error().message());
    return;
  }
  std::string key(id);
  std::scoped_lock lock(publish_mu_);
  auto record = store_->FindById(key);
  if (!record) {
    ReplyFailure(res, "cannot read the catalogue", record.error(), fmt::format("index {}", key));
    return;
  }
  if (!*record) {
    ReplyError(res, 404,
               fmt::format("unknown version identifier {}; reserve the version first", key));
    return;
  }
  if ((*record)->status == kStatusCommitted) {
    // The same index as its commit checked takes the place of a stored copy that is damaged or
    // gone; anything else is a change.
    auto repaired = RepairCommittedIndex(key, body);
    if (!repaired) {
      ReplyFailure(res, "cannot store the index", repaired.error(), fmt::format("index {}", key));
      return;
    }
    if (*repaired) {
      ReplyData(res, nullptr);
      return;
    }
    ReplyError(res, 409,
               fmt::format("the index of committed version {}:{}@{} cannot change",
                           (*record)->name.Full(), (*record)->version, (*record)->branch));
    return;
  }
  // Noted before it is stored: a commit by another server that has checked the index stored
  // until now then fails instead of publishing this one unchecked. Once the version is
  // committed, nothing is noted and the index stays as it was checked.
  auto noted = store_->NoteIndex(key, castore::Digest.Sum(AsBytes(body)).String());
  if (!noted) {
    ReplyFailure(res, "cannot update the catalogue", noted.error(), fmt::format("index {}", key));
    return;
  }
  if (!*noted) {
    // Committed or reserved anew by another server since the lookup above.
    auto now = store_->FindById(key);
    if (now && *now && (*now)->status == kStatusCommitted) {
      ReplyError(res, 409,
                 fmt::format("the index of committed version {}:{}@{} cannot change",
                             (*now)->name.Full(), (*now)->version, (*now)->branch));
    } else {
      ReplyError(res, 404,
                 fmt::format("unknown version identifier {}; reserve the version first", key));
    }
    return;
  }
  if (auto stored = objects_->Publish(IndexObjectName(key), AsBytes(body)); !stored) {
    ReplyFailure(res, "cannot store the index", stored.error());
    return;
  }
  ReplyData(res, nullptr);
}

Result<bool> Service::RepairCommittedIndex(const std::string& id, std::string_view body) {
  QEL_TRY_ASSIGN(std::optional<std::string> digest, store_->IndexDigest(id));
  std::string sum = castore::Digest.Sum(AsBytes(body)).String();
  if (!digest || digest->empty() || *digest != sum) {
    return false;
  }
  std::string name = IndexObjectName(id);
  QEL_TRY_ASSIGN(ObjectStore::Checked checked,
                 objects_->CheckObject(name, std::numeric_limits<uint64_t>::max(),
                                       [&](ByteSpan bytes) -> std::optional<std::string> {
                                         std::string stored = castore::Digest.Sum(bytes).String();
                                         if (stored != *digest) {
                                           return fmt::format(
                                               "its SHA-512/256 is {}, not the {} its commit "
                                               "checked",
                                               stored, *digest);
                                         }
                                         return std::nullopt;
                                       }));
  if (checked == ObjectStore::Checked::kIntact) {
    return false;
  }
  QEL_TRY(objects_->Publish(name, AsBytes(body)));
  Diag("index {}: stored again in place of a copy that was {}", id,
       checked == ObjectStore::Checked::kAbsent ? "missing" : "damaged");
  return true;
}

void Service::GetChunk(const HttpRequest& req, std::string_view path, HttpResponse& res) {
  auto chunk = ParseChunkPath(path);
  if (!chunk) {
    ReplyError(res, 404, "no such chunk");
    return;
  }
  std::string name = ChunkObjectName(chunk->repo, chunk->hex);
  auto not_found = [&] {
    ReplyError(res, 404, fmt::format("chunk {} not found in {}", chunk->hex, chunk->repo.Full()));
  };
  std::string etag = fmt::format("\"{}\"", chunk->hex);
  if (req.method == "HEAD") {
    auto present = ChunkStored(chunk->repo, chunk->hex, name);
    if (!present) {
      ReplyFailure(res, "cannot read the chunk store", present.error());
    } else if (!*present) {
      not_found();
    } else {
      res.status = 200;
      res.SetHeader("Cache-Control", kImmutable);
      res.SetHeader("ETag", etag);
    }
    return;
  }
  auto body = objects_->ReadForSending(name, std::numeric_limits<uint64_t>::max());
  if (!body) {
    ReplyFailure(res, "cannot read the chunk store", body.error());
    return;
  }
  if (!*body) {
    not_found();
    return;
  }
  res.SetHeader("Cache-Control", kImmutable);
  res.SetHeader("ETag", etag);
  if (NotModified(req, etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  SetBody(res, std::move(**body));
  res.SetHeader("Content-Type", kOctets);
}

std::optional<Service::ChunkUpload> Service::CheckChunkUpload(std::string_view path,
                                                              std::string_view body,
                                                              HttpResponse& res, bool defer_hash) {
  auto chunk = ParseChunkPath(path);
  if (!chunk) {
    ReplyError(res, 400, chunk.error().message());
    return std::nullopt;
  }
  auto known = RepoKnown(chunk->repo);
  if (!known) {
    ReplyFailure(res, "cannot read the catalogue", known.error(), "chunk upload");
    return std::nullopt;
  }
  if (!*known) {
    ReplyError(res, 404,
               fmt::format("repository {} not found; reserve a version before uploading chunks",
                           chunk->repo.Full()));
    return std::nullopt;
  }
  // Checked even when the chunk is present: a client whose bytes are damaged should hear it.
  // The hash of a chunk to be stored may be left to the store, which hashes the uploads it
  // flushes together.
  auto plain = DecodeChunk(AsBytes(body), config_.limits.chunk_plain_bytes);
  if (!plain) {
    ReplyError(res, 400, plain.error().message());
    return std::nullopt;
  }
  auto matches = [&]() -> bool {
    if (auto ok = CheckChunkHash(chunk->id, *plain); !ok) {
      ReplyError(res, 400, ok.error().message());
      return false;
    }
    return true;
  };
  if (!defer_hash && !matches()) {
    return std::nullopt;
  }
  std::string name = ChunkObjectName(chunk->repo, chunk->hex);
  auto present = ChunkStored(chunk->repo, chunk->hex, name);
  if (!present) {
    ReplyFailure(res, "cannot read the chunk store", present.error());
    return std::nullopt;
  }
  // Any verified storage form of a chunk is as good as another: the first one stays, unless it
  // is damaged, when this upload takes its place. Uploads of a chunk that is stored are rare
  // (clients ask first), so the stored copy is checked each time.
  if (*present) {
    if (defer_hash && !matches()) {
      return std::nullopt;
    }
    auto intact = StoredChunkIntact(chunk->repo, chunk->hex, name, chunk->id);
    if (!intact) {
      ReplyFailure(res, "cannot read the chunk store", intact.error());
      return std::nullopt;
    }
    if (*intact) {
      ReplyStored(res);
      return std::nullopt;
    }
  }
  ChunkUpload upload{std::move(chunk->repo), std::move(chunk->hex), std::move(name), chunk->id,
                     SharedBytes()};
  if (defer_hash) {
    upload.plain = std::move(*plain);
  }
  return upload;
}

void Service::ChunkUploaded(const ChunkUpload& upload, const Result<void>& stored,
                            HttpResponse& res) {
  if (!stored && stored.error().kind() == ErrorKind::ChunkInvalid) {
    ReplyError(res, 400, stored.error().message());  // the store's check of the plain bytes
    return;
  }
  if (!stored) {
    ReplyFailure(res, "cannot store the chunk", stored.error());
    return;
  }
  if (objects_->Remote()) {
    // Without the record a commit asks the object store about this chunk: slower, still
    // right. The upload itself has succeeded.
    if (auto recorded = store_->RecordChunks(upload.repo, {upload.hex}); !recorded) {
      Diag("chunk upload: {}", recorded.error().message());
    }
  }
  ReplyStored(res);
}

void Service::PutChunk(std::string_view path, std::string_view body, HttpResponse& res) {
  auto upload = CheckChunkUpload(path, body, res);
  if (upload) {
    ChunkUploaded(*upload, objects_->Publish(upload->name, AsBytes(body)), res);
  }
}

void Service::PutChunkLater(std::string_view path, std::string_view body,
                            std::function<void(HttpResponse)> respond) {
  HttpResponse res;
  auto upload = CheckChunkUpload(path, body, res, /*defer_hash=*/true);
  if (!upload) {
    respond(std::move(res));
    return;
  }
  std::string name = upload->name;
  SharedBytes plain = std::move(upload->plain);  // held by the store until its check, not here
  const castore::ChunkID id = upload->id;
  objects_->PublishCheckedLater(
      name, AsBytes(body), std::move(plain), id,
      [this, upload = std::move(*upload), respond = std::move(respond)](Result<void> stored) {
        HttpResponse out;
        ChunkUploaded(upload, stored, out);
        respond(std::move(out));
      });
}

bool Service::ChunkUploadWaitsOnlyForStore(std::string_view path) {
  if (objects_->Remote()) {
    return false;
  }
  size_t slash = path.find('/');
  std::scoped_lock lock(repos_mu_);
  return slash != std::string_view::npos &&
         known_repos_.contains(std::string(path.substr(0, slash)));
}

Result<bool> Service::ChunkStored(const RepoName& repo, const std::string& hex,
                                  const std::string& name) {
  if (!objects_->Remote()) {
    return objects_->Exists(name);
  }
  QEL_TRY_ASSIGN(auto unrecorded, store_->UnrecordedChunks(repo, {hex}));
  if (unrecorded.empty()) {
    return true;
  }
  QEL_TRY_ASSIGN(bool present, objects_->Exists(name));
  if (present) {
    // Stored before records were kept, or by a server that failed to record it.
    if (auto recorded = store_->RecordChunks(repo, {hex}); !recorded) {
      Diag("chunk lookup: {}", recorded.error().message());
    }
  }
  return present;
}

Result<bool> Service::StoredChunkIntact(const RepoName& repo, const std::string& hex,
                                        const std::string& name, const castore::ChunkID& id) {
  QEL_TRY_ASSIGN(ObjectStore::Checked checked,
                 objects_->CheckObject(name, std::numeric_limits<uint64_t>::max(),
                                       [&](ByteSpan bytes) -> std::optional<std::string> {
                                         auto ok = VerifyChunk(id, bytes,
                                                               config_.limits.chunk_plain_bytes);
                                         if (!ok) {
                                           return ok.error().message();
                                         }
                                         return std::nullopt;
                                       }));
  if (checked == ObjectStore::Checked::kIntact) {
    return true;
  }
  if (objects_->Remote()) {
    QEL_TRY(store_->ForgetChunks(repo, {hex}));
  }
  return false;
}

Result<std::vector<std::string>> Service::MissingChunks(const RepoName& repo,
                                                        const std::vector<std::string>& hex) {
  if (!objects_->Remote()) {
    std::vector<std::string> missing;
    for (const std::string& h : hex) {
      QEL_TRY_ASSIGN(bool present, objects_->Exists(ChunkObjectName(repo, h)));
      if (!present) {
        missing.push_back(h);
      }
    }
    return missing;
  }
  // One query for the whole list; the object store is asked only about chunks without a
  // record, normally none.
  QEL_TRY_ASSIGN(auto unrecorded, store_->UnrecordedChunks(repo, hex));
  std::vector<std::string> missing;
  std::vector<std::string> found;
  for (const std::string& h : unrecorded) {
    QEL_TRY_ASSIGN(bool present, objects_->Exists(ChunkObjectName(repo, h)));
    (present ? found : missing).push_back(h);
  }
  if (auto recorded = store_->RecordChunks(repo, found); !recorded) {
    Diag("commit: {}", recorded.error().message());
  }
  return missing;
}

}  // namespace qel::server
