// Discovery and the metadata API.
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <tuple>

#include "server/diag.hpp"
#include "server/service.hpp"
#include "server/verify.hpp"

#include "qel/castore/chunk/digest.hpp"

namespace qel::server {
namespace {

constexpr uint64_t kDefaultPageSize = 10;
constexpr uint64_t kMaxPageSize = 1000;

Json ToJson(const Repository& r) {
  return Json{{"id", r.id},
              {"domain", r.name.domain},
              {"business", r.name.business},
              {"project", r.name.project},
              {"git", r.git},
              {"description", r.description},
              {"created_at", r.created_at},
              {"updated_at", r.updated_at}};
}

Json ToRepositoryVersionJson(const VersionRecord& v) {
  return Json{{"id", v.id},
              {"full_name", v.name.Full()},
              {"branch", v.branch},
              {"version", v.version},
              {"system", v.system},
              {"git_hash", v.git_hash},
              {"description", v.description},
              {"status", v.status},
              {"created_at", v.created_at},
              {"updated_at", v.updated_at}};
}

Json ToVersionJson(const VersionRecord& v) {
  return Json{{"v", v.version},
              {"system", v.system},
              {"git_hash", v.git_hash},
              {"build_time", v.build_time},
              {"commit_time", v.commit_time},
              {"description", v.description}};
}

// name:version@branch, the way the client prints a version.
std::string Reference(const RepoName& name, std::string_view version, std::string_view branch) {
  return fmt::format("{}:{}@{}", name.Full(), version, branch);
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> NewIdentifier() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail("cannot generate a version identifier");
  }
  return HexString(bytes, sizeof bytes);
}

Result<uint64_t> NumberParam(const HttpRequest& req, const char* key, uint64_t fallback) {
  std::string text = req.Param(key);
  if (text.empty()) {
    return fallback;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("{} must be a whole number, not {}", key, Quote(text));
  }
  return value;
}

Result<void> CheckDetail(const HttpRequest& req) {
  std::string detail = req.Param("detail");
  if (detail.empty() || detail == "true" || detail == "false") {
    return {};
  }
  return Errorf("detail must be true or false, not {}", Quote(detail));
}

// limit: absent or 0 gives the default page size; anything above the maximum is cut to it.
Result<std::pair<uint64_t, uint64_t>> Paging(const HttpRequest& req) {
  QEL_TRY_ASSIGN(uint64_t limit, NumberParam(req, "limit", kDefaultPageSize));
  QEL_TRY_ASSIGN(uint64_t offset, NumberParam(req, "offset", 0));
  if (limit == 0) {
    limit = kDefaultPageSize;
  }
  return std::pair{std::min(limit, kMaxPageSize), offset};
}

// Member `key` of a request object as text: absent or null gives "", other types fail.
Result<std::string> TextMember(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Errorf("member {} must be a string", key);
  }
  return it->get<std::string>();
}

Result<Json> ParseObject(std::string_view body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    return Fail("request body is not valid JSON");
  }
  if (!parsed.is_object()) {
    return Fail("request body must be a JSON object");
  }
  return parsed;
}

// The fields common to reservations and commits.
struct VersionFields {
  RepoName name;
  std::string version;
  std::string branch;
  std::string system;
};

// A commit names a version that is already reserved: it is held to the rules of its reservation,
// which an older server may have made under looser ones. Only a reservation brings in a version
// string and is held to the rules of new versions.
enum class VersionRule { kNew, kReserved };

Result<VersionFields> ReadVersionFields(const Json& body, VersionRule rule) {
  QEL_TRY_ASSIGN(std::string name, TextMember(body, "name"));
  VersionFields f;
  QEL_TRY_ASSIGN(f.name, ParseRepoName(name));
  QEL_TRY_ASSIGN(f.version, TextMember(body, "version"));
  QEL_TRY(rule == VersionRule::kNew ? CheckNewVersion(f.version) : CheckVersion(f.version));
  QEL_TRY_ASSIGN(f.branch, TextMember(body, "branch"));
  QEL_TRY(CheckBranch(f.branch));
  QEL_TRY_ASSIGN(f.system, TextMember(body, "system"));
  QEL_TRY(CheckSystem(f.system, false));
  return f;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':' || c == '[' || c == ']';
}

}  // namespace

void ReplyFailure(HttpResponse& res, std::string_view msg, const Error& e,
                  std::string_view context) {
  // The detail may name files and internals: it goes to the operator, never to the client.
  if (context.empty()) {
    Diag("{}", e.message());
  } else {
    Diag("{}: {}", context, e.message());
  }
  ReplyError(res, 500, msg);
}

void ReplyError(HttpResponse& res, int status, std::string_view msg) {
  res.status = status;
  // Most messages (every "not found" of a chunk lookup among them) are printable ASCII that JSON
  // keeps as it is: written directly, the same bytes cost far less than building the document.
  bool plain = std::all_of(msg.begin(), msg.end(),
                           [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
  if (plain) {
    std::string body;
    body.reserve(msg.size() + 40);
    fmt::format_to(std::back_inserter(body), R"({{"code":{},"msg":"{}","data":null}})", status,
                   msg);
    res.SetContent(std::move(body), "application/json");
    return;
  }
  Json body{{"code", status}, {"msg", msg}, {"data", nullptr}};
  res.SetContent(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void ReplyData(HttpResponse& res, Json data, Json extra) {
  Json body{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}};
  for (auto& [key, value] : extra.items()) {
    body[key] = value;
  }
  res.status = 200;
  res.SetContent(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Replies with one page of a list: its items as `data`, beside it has_next and has_prev. A failed
// read of the catalogue is a 500 whose detail goes to the diagnostics only.
template <class Page, class ToJsonFn>
void ReplyPage(HttpResponse& res, const char* what, const Result<Page>& page, ToJsonFn to_json) {
  if (!page) {
    ReplyFailure(res, "cannot read the catalogue", page.error(), what);
    return;
  }
  Json items = Json::array();
  for (const auto& item : page->items) {
    items.push_back(to_json(item));
  }
  ReplyData(res, std::move(items),
            Json{{"has_next", page->has_next}, {"has_prev", page->has_prev}});
}

Service::Service(ServerConfig config, std::unique_ptr<MetaStore> store,
                 std::unique_ptr<ObjectStore> objects, std::string own_address)
    : config_(std::move(config)),
      store_(std::move(store)),
      objects_(std::move(objects)),
      own_address_(std::move(own_address)) {}

void Service::Services(const HttpRequest& req, HttpResponse& res) {
  std::string own = own_address_;
  if (own.empty()) {
    // Listening on every interface: the address this request reached is one the client can
    // use. A Host header of unexpected shape is not echoed.
    std::string host = req.Header("Host");
    bool sane = !host.empty() && host.size() <= 255;
    for (char c : host) {
      sane = sane && IsHostChar(c);
    }
    if (!sane) {
      ReplyError(res, 400,
                 "cannot tell the server's address from the Host header; configure "
                 "services in the configuration file");
      return;
    }
    own = "http://" + host;
  }
  auto pick = [&](const std::string& configured) { return configured.empty() ? own : configured; };
  ReplyData(res, Json{{"meta_address", pick(config_.meta_address)},
                      {"index_address", pick(config_.index_address)},
                      {"chunk_address", pick(config_.chunk_address)}});
}

void Service::GetRepoVersion(const HttpRequest& req, HttpResponse& res) {
  VersionKey key;
  auto parsed = [&]() -> Result<void> {
    QEL_TRY_ASSIGN(key.name, ParseRepoName(req.Param("name")));
    key.version = req.Param("version");
    if (!key.version.empty()) {
      QEL_TRY(CheckVersion(key.version));
    }
    key.branch = req.Param("branch");
    QEL_TRY(CheckBranch(key.branch));
    key.system = req.Param("system");
    QEL_TRY(CheckSystem(key.system, false));
    return {};
  }();
  if (!parsed) {
    ReplyError(res, 400, parsed.error().message());
    return;
  }
  auto found = store_->FindVersion(key);
  if (!found) {
    ReplyFailure(res, "cannot read the catalogue", found.error(), "get_repo_version");
    return;
  }
  if (!*found) {
    if (key.version.empty()) {
      ReplyError(res, 404,
                 fmt::format("{}@{} has no committed version for {}", key.name.Full(), key.branch,
                             key.system));
    } else {
      ReplyError(res, 404,
                 fmt::format("{} not found for {}", Reference(key.name, key.version, key.branch),
                             key.system));
    }
    return;
  }
  ReplyData(res, ToRepositoryVersionJson(**found));
}

void Service::ListRepoVersions(const HttpRequest& req, HttpResponse& res) {
  VersionQuery query;
  auto parsed = [&]() -> Result<void> {
    QEL_TRY_ASSIGN(query.name, ParseRepoName(req.Param("name")));
    query.branch = req.Param("branch");
    QEL_TRY(CheckBranch(query.branch));
    query.system = req.Param("system");
    QEL_TRY(CheckSystem(query.system, true));
    if (query.system == "any") {
      query.system.clear();
    }
    std::string status = req.Param("status");
    if (!status.empty() && status != kStatusCommitted) {
      return Errorf("status must be commited or empty, not {}", Quote(status));
    }
    query.committed_only = !status.empty();
    QEL_TRY(CheckDetail(req));
    QEL_TRY_ASSIGN(auto paging, Paging(req));
    std::tie(query.limit, query.offset) = paging;
    return {};
  }();
  if (!parsed) {
    ReplyError(res, 400, parsed.error().message());
    return;
  }
  ReplyPage(res, "list_repo_versions", store_->ListVersions(query),
            [](const auto& v) { return ToVersionJson(v); });
}

void Service::ListRepos(const HttpRequest& req, HttpResponse& res) {
  RepoQuery query;
  auto parsed = [&]() -> Result<void> {
    struct Part {
      const char* key;
      std::string* value;
    };
    for (Part p : {Part{"domain", &query.domain}, Part{"business", &query.business},
                   Part{"project", &query.project}}) {
      *p.value = req.Param(p.key);
      if (p.value->size() > kMaxNamePartLength) {
        return Errorf("{} {} is longer than {} characters", p.key, Quote(*p.value),
                      kMaxNamePartLength);
      }
      if (!p.value->empty() && !IsNamePart(*p.value)) {
        return Errorf("{} {} may only contain letters, digits, \"-\" and \"_\"", p.key,
                      Quote(*p.value));
      }
    }
    QEL_TRY(CheckDetail(req));
    QEL_TRY_ASSIGN(auto paging, Paging(req));
    std::tie(query.limit, query.offset) = paging;
    return {};
  }();
  if (!parsed) {
    ReplyError(res, 400, parsed.error().message());
    return;
  }
  ReplyPage(res, "list_repos", store_->ListRepos(query), [](const auto& r) { return ToJson(r); });
}

void Service::GetRepo(const HttpRequest& req, HttpResponse& res) {
  // The project travels as "name".
  auto name = ParseRepoName(
      fmt::format("{}.{}.{}", req.Param("domain"), req.Param("business"), req.Param("name")));
  if (!name) {
    ReplyError(res, 400, name.error().message());
    return;
  }
  auto found = store_->FindRepo(*name);
  if (!found) {
    ReplyFailure(res, "cannot read the catalogue", found.error(), "get_repo");
    return;
  }
  if (!*found) {
    ReplyError(res, 404, fmt::format("repository {} not found", name->Full()));
    return;
  }
  ReplyData(res, ToJson(**found));
}

void Service::NewRepoVersionId(std::string_view body, HttpResponse& res) {
  auto fields = [&]() -> Result<VersionFields> {
    QEL_TRY_ASSIGN(Json j, ParseObject(body));
    return ReadVersionFields(j, VersionRule::kNew);
  }();
  if (!fields) {
    ReplyError(res, 400, fields.error().message());
    return;
  }
  auto id = NewIdentifier();
  if (!id) {
    ReplyError(res, 500, id.error().message());
    return;
  }
  VersionKey key{fields->name, fields->version, fields->branch, fields->system};
  std::scoped_lock lock(publish_mu_);
  auto reservation = store_->Reserve(key, *id, Now());
  if (!reservation) {
    ReplyFailure(res, "cannot update the catalogue", reservation.error(), "new_repo_version_id");
    return;
  }
  if (!reservation->reserved) {
    ReplyError(res, 409,
               fmt::format("{} is already exists", Reference(key.name, key.version, key.branch)));
    return;
  }
  RememberRepo(key.name);
  if (!reservation->superseded_id.empty()) {
    // The old identifier is gone from the catalogue; an index uploaded under it can never be
    // committed. Failing to remove it wastes space but is otherwise harmless.
    if (auto removed = objects_->Remove(IndexObjectName(reservation->superseded_id)); !removed) {
      Diag("new_repo_version_id: {}", removed.error().message());
    }
  }
  ReplyData(res, Json{{"id", *id}});
}

void Service::CommitRepoVersion(std::string_view body, HttpResponse& res) {
  std::string id;
  int64_t build_time = 0;
  std::string git_hash;
  std::string description;
  auto fields = [&]() -> Result<VersionFields> {
    QEL_TRY_ASSIGN(Json j, ParseObject(body));
    QEL_TRY_ASSIGN(id, TextMember(j, "id"));
    if (!IsVersionIdentifier(id)) {
      return Errorf("invalid version identifier {}", Quote(id));
    }
    QEL_TRY_ASSIGN(VersionFields f, ReadVersionFields(j, VersionRule::kReserved));
    // Every download of the version writes these values into its manifest, which the client
    // then reads back: a value it refuses there (an empty hash) would break every download of
    // the branch after its files were written, so it is refused here, before anything is kept.
    QEL_TRY_ASSIGN(git_hash, TextMember(j, "git_hash"));
    QEL_TRY(CheckGitHash(git_hash));
    QEL_TRY_ASSIGN(description, TextMember(j, "description"));
    QEL_TRY(CheckDescription(description));
    auto bt = j.find("build_time");
    if (bt != j.end() && !bt->is_null()) {
      if (bt->is_number_unsigned() &&
          bt->get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
        build_time = static_cast<int64_t>(bt->get<uint64_t>());
      } else if (bt->is_number_integer() && bt->get<int64_t>() >= 0) {
        build_time = bt->get<int64_t>();
      } else {
        return Fail("member build_time must be a non-negative whole number");
      }
    }
    return f;
  }();
  if (!fields) {
    ReplyError(res, 400, fields.error().message());
    return;
  }
  std::string ref = Reference(fields->name, fields->version, fields->branch);

  std::scoped_lock lock(publish_mu_);
  auto record = store_->FindById(id);
  if (!record) {
    ReplyFailure(res, "cannot read the catalogue", record.error(), "commit_repo_version");
    return;
  }
  if (!*record) {
    ReplyError(res, 404,
               fmt::format("unknown version identifier {}; reserve the version again", Quote(id)));
    return;
  }
  const VersionRecord& v = **record;
  if (v.name != fields->name || v.version != fields->version || v.branch != fields->branch ||
      v.system != fields->system) {
    ReplyError(res, 409,
               fmt::format("version identifier {} was reserved for {} ({}), not {} ({})", id,
                           Reference(v.name, v.version, v.branch), v.system, ref, fields->system));
    return;
  }
  if (v.status == kStatusCommitted) {
    ReplyError(res, 409, fmt::format("{} is already exists", ref));
    return;
  }
  // Another server may take an upload of the index between the checks and the commit; the
  // commit then fails and the checks run again on the index stored now, as if the upload had
  // come first. An upload whose index never got stored (its server failed midway) leaves the
  // noted digest unmatched: after a few rounds the index counts as not uploaded.
  constexpr int kCheckRounds = 4;
  for (int round = 1;; ++round) {
    auto index = objects_->Read(IndexObjectName(id), std::numeric_limits<uint64_t>::max());
    if (!index) {
      ReplyFailure(res, "cannot read the index", index.error(), "commit_repo_version");
      return;
    }
    if (!*index) {
      ReplyError(res, 409, fmt::format("the index of {} has not been uploaded", ref));
      return;
    }
    ByteSpan bytes(reinterpret_cast<const uint8_t*>((*index)->data()), (*index)->size());
    auto ids = IndexChunkIDs(bytes);
    if (!ids) {
      ReplyFailure(res, "the stored index is damaged", ids.error(),
                   fmt::format("commit_repo_version: stored index {}", id));
      return;
    }
    std::vector<std::string> hex;
    hex.reserve(ids->size());
    for (const auto& chunk : *ids) {
      hex.push_back(chunk.String());
    }
    auto missing = MissingChunks(v.name, hex);
    if (!missing) {
      ReplyFailure(res, "cannot read the chunk store", missing.error(), "commit_repo_version");
      return;
    }
    if (!missing->empty()) {
      ReplyError(res, 409,
                 fmt::format("{} of the {} chunks named by the index of {} are missing from the "
                             "chunk store, the first is {}",
                             missing->size(), ids->size(), ref, missing->front()));
      return;
    }
    auto committed = store_->Commit(CommitValues{id, git_hash, description, build_time, Now(),
                                                 castore::Digest.Sum(bytes).String()});
    if (!committed) {
      ReplyFailure(res, "cannot update the catalogue", committed.error(), "commit_repo_version");
      return;
    }
    if (*committed) {
      break;
    }
    // Another server sharing the database committed the version, reserved it anew, or took a
    // new index for it since the checks above (publish_mu_ keeps this process's own requests
    // out): answer as the checks would have, had that happened before them.
    auto now = store_->FindById(id);
    if (now && !*now) {
      ReplyError(
          res, 404,
          fmt::format("unknown version identifier {}; reserve the version again", Quote(id)));
    } else if (now && (*now)->status == kStatusCommitted) {
      ReplyError(res, 409, fmt::format("{} is already exists", ref));
    } else if (now && round < kCheckRounds) {
      continue;
    } else if (now) {
      ReplyError(res, 409, fmt::format("the index of {} has not been uploaded", ref));
    } else {
      ReplyError(res, 409, fmt::format("version identifier {} is no longer reserved", id));
    }
    return;
  }
  auto after = store_->FindById(id);
  if (!after || !*after) {
    ReplyData(res, Json{{"id", id}});
    return;
  }
  ReplyData(res, ToRepositoryVersionJson(**after));
}

Result<bool> Service::RepoKnown(const RepoName& name) {
  std::string full = name.Full();
  {
    std::scoped_lock lock(repos_mu_);
    if (known_repos_.contains(full)) {
      return true;
    }
  }
  QEL_TRY_ASSIGN(auto repo, store_->FindRepo(name));
  if (repo) {
    RememberRepo(name);
  }
  return repo.has_value();
}

void Service::RememberRepo(const RepoName& name) {
  std::scoped_lock lock(repos_mu_);
  known_repos_.insert(name.Full());
}

}  // namespace qel::server
