#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/config.hpp"
#include "server/http.hpp"
#include "server/meta_store.hpp"
#include "server/object_store.hpp"
#include "server/scrub.hpp"
#include <nlohmann/json.hpp>

// The request handlers behind the routes of Server: discovery, the metadata API, the index and
// the chunk service. Handlers assume the request was authorised and its body size-checked by
// the caller; they check everything else themselves.
namespace qel::server {

using Json = nlohmann::ordered_json;

// A failure reply: the envelope {"code": status, "msg": msg, "data": null} with that status.
void ReplyError(HttpResponse& res, int status, std::string_view msg);
// A 500 reply with `msg` for a failure of the server itself; `e` (after `context`, when given)
// goes to the diagnostics only.
void ReplyFailure(HttpResponse& res, std::string_view msg, const Error& e,
                  std::string_view context = {});

// A success reply: status 200 and {"code": 0, "msg": "ok", "data": data} plus `extra` members.
void ReplyData(HttpResponse& res, Json data, Json extra = Json::object());

class Service {
 public:
  // `own_address` is "http://host:port" of the server itself, announced for every service the
  // configuration leaves unset; empty when the server listens on every interface, in which case
  // each discovery request is answered with the address it was sent to.
  Service(ServerConfig config, std::unique_ptr<MetaStore> store,
          std::unique_ptr<ObjectStore> objects, std::string own_address);

  const ServerConfig& config() const { return config_; }
  const ObjectStore& objects() const { return *objects_; }

  void Services(const HttpRequest& req, HttpResponse& res);
  void GetRepoVersion(const HttpRequest& req, HttpResponse& res);
  void ListRepoVersions(const HttpRequest& req, HttpResponse& res);
  void ListRepos(const HttpRequest& req, HttpResponse& res);
  void GetRepo(const HttpRequest& req, HttpResponse& res);
  void NewRepoVersionId(std::string_view body, HttpResponse& res);
  void CommitRepoVersion(std::string_view body, HttpResponse& res);

  // `id` and `path` are the raw path parts after "/index/" and "/chunk/".
  void GetIndex(const HttpRequest& req, std::string_view id, HttpResponse& res);
  void PutIndex(std::string_view id, std::string_view body, HttpResponse& res);
  void GetChunk(const HttpRequest& req, std::string_view path, HttpResponse& res);
  void PutChunk(std::string_view path, std::string_view body, HttpResponse& res);
  // PutChunk answering through `respond`, called once: within this call, or on the object
  // store's thread once the chunk is durable. `body` is needed only during the call.
  void PutChunkLater(std::string_view path, std::string_view body,
                     std::function<void(HttpResponse)> respond);
  // Whether an upload to `path` waits for nothing but the object store: the objects are local
  // and the repository is known without asking the catalogue.
  bool ChunkUploadWaitsOnlyForStore(std::string_view path);

  // Checks every stored chunk (decoded and hashed) and index (against the digest its commit
  // checked, and parsed) in name order, from where an earlier scrub stopped; takes damaged ones
  // out of service and reports them, and reports every committed version that cannot be cloned
  // (an index or chunk missing or damaged). Keeps its position in the object store as it goes,
  // so that a stopped scrub resumes. Fails when the stores fail.
  Result<ScrubSummary> Scrub(const ScrubOptions& options);

  // Where an unfinished scrub stopped (empty: none) and when the last one finished (Unix
  // seconds; 0: never).
  struct ScrubState {
    std::string position;
    int64_t finished_at = 0;
  };
  Result<ScrubState> ReadScrubState();

 private:
  // Whether the repository exists; known names are remembered, as repositories are never
  // removed.
  Result<bool> RepoKnown(const RepoName& name);
  void RememberRepo(const RepoName& name);

  // A checked chunk upload that is not stored yet.
  struct ChunkUpload {
    RepoName repo;
    std::string hex;
    std::string name;  // of its object
    castore::ChunkID id;
    // The plain bytes, when their comparison with `id` is left to the object store.
    SharedBytes plain;
  };
  // Checks an upload of chunk `path` with `body`: what to store, or nullopt when `res` holds the
  // reply (a refusal, or success when the chunk is stored already). With `defer_hash`, a chunk
  // not stored yet is only decoded: its plain bytes come back for the store to compare.
  std::optional<ChunkUpload> CheckChunkUpload(std::string_view path, std::string_view body,
                                              HttpResponse& res, bool defer_hash = false);
  // The reply to `upload` once the object store has answered `stored`.
  void ChunkUploaded(const ChunkUpload& upload, const Result<void>& stored, HttpResponse& res);

  // Whether chunk `hex` of `repo`, object `name`, is stored: from the catalogue's records when
  // objects are remote, else from the object store.
  Result<bool> ChunkStored(const RepoName& repo, const std::string& hex, const std::string& name);
  // Those of the chunks `hex` of `repo` that are not stored, in the order given.
  Result<std::vector<std::string>> MissingChunks(const RepoName& repo,
                                                 const std::vector<std::string>& hex);

  Result<void> SaveScrubState(const ScrubState& state);
  // Stores `body` as the index of committed version `id` when it is the index the commit
  // checked and the stored copy is damaged or missing; returns whether it did.
  Result<bool> RepairCommittedIndex(const std::string& id, std::string_view body);
  // Whether the stored copy of chunk `hex` of `repo` (object `name`) is whole; one that is not
  // is taken out of service (and its record forgotten), so an upload stores the name again.
  Result<bool> StoredChunkIntact(const RepoName& repo, const std::string& hex,
                                 const std::string& name, const castore::ChunkID& id);

  ServerConfig config_;
  std::unique_ptr<MetaStore> store_;
  std::unique_ptr<ObjectStore> objects_;
  std::string own_address_;

  // Serialises the changes of a version's state together with its index object (reservation,
  // index upload, commit), so that a commit sees exactly the index it checks and an index
  // never changes under a committed version. Held across SQLite calls and object writes, never
  // across network I/O.
  std::mutex publish_mu_;

  // Guards known_repos_.
  std::mutex repos_mu_;
  std::unordered_set<std::string> known_repos_;
};

// The object name of an index and of a chunk in the object store.
std::string IndexObjectName(std::string_view id);
std::string ChunkObjectName(const RepoName& repo, std::string_view hex);

}  // namespace qel::server
