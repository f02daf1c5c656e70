/*
 * Builds requests to the metadata API, sends them through the util HTTP helpers and decodes the
 * JSON replies into records. NewMetaServer reduces the configured address to a location, and
 * MetaServer's operations extend it with an endpoint path. The reading operations share Get, which
 * form-encodes the query; the two writing ones encode a JSON body and PUT it themselves. Replies
 * pass through DecodeEnvelope, driven by member tables bound to the record being filled, except
 * for the commit, which has none to decode. A push calls NewRepoVersionId first and hands the id
 * it returns to CommitRepoVersion.
 */
#include "qel/client/meta_server.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "qel/base/http/http.hpp"
#include "qel/castore/remote/url.hpp"
#include "qel/log/logger.hpp"
#include "qel/util/http.hpp"
#include "qel/util/json.hpp"
#include "qel/util/json_reader.hpp"
#include "qel/util/util.hpp"

namespace qel::client {
namespace {

using Json = nlohmann::ordered_json;

// ---- Replies ----------------------------------------------------------------------------------

using util::JsonArrayOf;
using util::JsonMember;

// Binds reply names to the fields of r. The members refer to r itself, so it must stay in place
// until the decoding is done. A name changed here no longer matches the reply, and its field then
// silently stays at its default.
std::vector<JsonMember> RepositoryMembers(Repository& r) {
  return {JsonMember::Uint64("id", r.ID),
          JsonMember::Text("domain", r.Domain),
          JsonMember::Text("business", r.Business),
          JsonMember::Text("project", r.Project),
          JsonMember::Text("git", r.Git),
          JsonMember::Text("description", r.Description),
          JsonMember::Int64("created_at", r.CreatedAt),
          JsonMember::Int64("updated_at", r.UpdatedAt)};
}

// Serves as the element table for JsonArrayOf in ListRepoVersions, so its signature, a record
// reference in and a member list out, must stay as it is.
std::vector<JsonMember> VersionMembers(Version& r) {
  return {JsonMember::Text("v", r.V),
          JsonMember::Text("system", r.System),
          JsonMember::Text("git_hash", r.GitHash),
          JsonMember::Int64("build_time", r.BuildTime),
          JsonMember::Int64("commit_time", r.CommitTime),
          JsonMember::Text("description", r.Description)};
}

// The single-version record differs from the listed one: it has an id, a full name, a branch and a
// status, and reads its version from "version" where a list element uses "v".
std::vector<JsonMember> RepositoryVersionMembers(RepositoryVersion& r) {
  return {JsonMember::Text("id", r.ID),
          JsonMember::Text("full_name", r.FullName),
          JsonMember::Text("branch", r.Branch),
          JsonMember::Text("version", r.Version),
          JsonMember::Text("system", r.System),
          JsonMember::Text("git_hash", r.GitHash),
          JsonMember::Text("description", r.Description),
          JsonMember::Text("status", r.Status),
          JsonMember::Int64("created_at", r.CreatedAt),
          JsonMember::Int64("updated_at", r.UpdatedAt)};
}

// Decodes the reply envelope {code, msg, data, extra...} the way the service's own decoder reads
// it: member names match without regard to case, and a member of the wrong type is an error.
// `data` (and any extra members) are read as given, `code` and `msg` only checked for their type.
// A body that is not JSON is an error; the literal null decodes to nothing at all.
Result<void> DecodeEnvelope(std::string_view body, std::vector<JsonMember> members) {
  // These two locals are only targets for the type check. The members added below refer to them,
  // which works because ReadJson finishes before this function returns.
  int64_t code = 0;
  std::string msg;
  members.push_back(JsonMember::Int64("code", code));
  members.push_back(JsonMember::Text("msg", msg));
  return util::ReadJson(body, "the reply",
                        {.keys = util::JsonKeys::kAnyCase,
                         .mismatch = util::JsonMismatch::kFails,
                         .wording = util::JsonWording::kGoDecoder},
                        members);
}

std::string BodyText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- Requests -------------------------------------------------------------------------------

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "a b/é" gives
// "a+b%2F%C3%A9".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // A plain char may be signed; without the cast, byte 0xC3 would be negative and b >> 4 would
      // index before the table. As unsigned it gives 0xC and 0x3, hence %C3.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// The request URL, checked before anything is sent: a client built from a discovery that gave
// no address has a location without a scheme.
Result<std::string> RequestURL(const std::string& location, std::string_view path,
                               const std::string& query) {
  // The parts are joined as they are: path must bring its leading slash, and query must already be
  // escaped.
  std::string url = location;
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  // The parse result serves as a check alone; the joined text, not a rebuilt URL, is what is
  // returned.
  if (auto parsed = castore::ParseURL(url); !parsed) {
    return Errorf("parse \"{}\": {}", url, parsed.error().message());
  }
  return url;
}

// `v` as compact JSON text. Every text, member names included, is written by
// util::AppendJSONString, so the bytes a service receives for a given request are those any other
// JSON document of this program would hold, and no text can make the encoding fail.
void AppendJSON(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // ordered_json iterates in insertion order, so members are written in the order in which the
      // request listed them.
      for (const auto& [key, member] : v.items()) {
        if (!first) {
          out += ',';
        }
        first = false;
        util::AppendJSONString(out, key);
        out += ':';
        AppendJSON(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) {
          out += ',';
        }
        first = false;
        AppendJSON(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      util::AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null hold no text, so the library's own form cannot throw.
      out += v.dump();
      return;
  }
}

std::string EncodeBody(const Json& body) {
  std::string out;
  AppendJSON(out, body);
  return out;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> query) {
  // Sorting compares the raw keys, before escaping. With name=x and branch="a b" given in that
  // order, the result is branch=a+b&name=x.
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : query) {
    // An empty out marks the first pair. This holds even for an empty key and value, since each
    // pair writes at least its equals sign.
    if (!out.empty()) {
      out += '&';
    }
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

Result<MetaServer> NewMetaServer(const Context& ctx, const config::Config& c,
                                 const ClientOptions& opt) {
  const std::string address = c.Meta();
  auto u = castore::ParseURL(address);
  if (!u) {
    return Errorf("Unable to parse store location {} : {}", http::Redacted(address),
                  u.error().message());
  }
  // User information, query and fragment of the address are not part of the API's location.
  std::string host = u->Host.substr(u->Host.rfind('@') + 1);
  // For the host taken above, rfind finds the last '@', so u:p@h:80 leaves h:80. Without one it
  // returns npos, and npos + 1 wraps to 0, which keeps the whole host.
  std::string location = u->Scheme + "://" + host + u->Path;
  log::Verbose("new meta server with {}, {}", location, c.Timeout);
  return MetaServer(ctx, std::move(location), c.Timeout, opt);
}

namespace {

// Read from the options again for each request, so a token set after the client was built is used
// from the next request on.
util::HttpHeader Headers(const ClientOptions& opt) {
  util::HttpHeader header;
  if (std::string token = opt.GetString("Authorization", ""); !token.empty()) {
    header["Authorization"] = std::move(token);
  }
  return header;
}

}  // namespace

// The query is taken by value and moved on to EncodeQuery, which sorts it; callers may list pairs
// with distinct keys in any order. A URL that does not parse returns before any traffic.
Result<std::string> MetaServer::Get(std::string_view path,
                                    std::vector<std::pair<std::string, std::string>> query) const {
  QEL_TRY_ASSIGN(std::string url, RequestURL(location_, path, EncodeQuery(std::move(query))));
  QEL_TRY_ASSIGN(Bytes body, util::HttpGet(ctx_, url, Headers(*opt_), timeout_));
  return BodyText(body);
}

Result<std::string> MetaServer::NewRepoVersionId(const std::string& name,
                                                 const std::string& version,
                                                 const std::string& branch,
                                                 const std::string& system) const {
  // A braced list of name and value pairs becomes a JSON object, not an array, because each entry
  // is a two-element list starting with a string.
  Json request = {{"name", name}, {"version", version}, {"branch", branch}, {"system", system}};
  const std::string text = EncodeBody(request);
  QEL_TRY_ASSIGN(std::string url, RequestURL(location_, "/new_repo_version_id", ""));
  // HttpPut2 hands back the reply body, which is needed here for the id; the commit uses HttpPut,
  // which returns success or an error alone.
  QEL_TRY_ASSIGN(Bytes reply, util::HttpPut2(ctx_, url, Headers(*opt_), text, timeout_));
  std::string id;
  auto decoded =
      DecodeEnvelope(BodyText(reply), {JsonMember::Object("data", {JsonMember::Text("id", id)})});
  if (!decoded) {
    return Errorf("invalid manifest for {}@{} in {}", name, version, branch);
  }
  return id;
}

Result<void> MetaServer::CommitRepoVersion(const std::string& id, const std::string& name,
                                           const std::string& version, const std::string& branch,
                                           const std::string& gitHash, const std::string& system,
                                           const std::string& description) const {
  // build_time is taken while this body is built, so it marks the moment of the commit call, not
  // the start of the build.
  Json request = {{"id", id},
                  {"name", name},
                  {"version", version},
                  {"branch", branch},
                  {"system", system},
                  {"build_time", NowSeconds()},
                  {"git_hash", gitHash.empty() ? std::string(util::kUnknownGitHash) : gitHash},
                  {"description", description.empty() ? std::string("(none)") : description}};
  const std::string text = EncodeBody(request);
  QEL_TRY_ASSIGN(std::string url, RequestURL(location_, "/commit_repo_version", ""));
  return util::HttpPut(ctx_, url, Headers(*opt_), text, timeout_);
}

Result<RepositoryVersion> MetaServer::GetRepoVersion(const std::string& name,
                                                     const std::string& version,
                                                     const std::string& branch,
                                                     const std::string& system) const {
  QEL_TRY_ASSIGN(
      std::string body,
      Get("/get_repo_version",
          {{"name", name}, {"version", version}, {"branch", branch}, {"system", system}}));
  RepositoryVersion record;
  auto decoded =
      DecodeEnvelope(body, {JsonMember::Object("data", RepositoryVersionMembers(record))});
  if (!decoded) {
    return Errorf("invalid manifest for {}@{} in {}", name, version, branch);
  }
  return record;
}

Result<std::vector<Version>> MetaServer::ListRepoVersions(const std::string& name,
                                                          const std::string& branch,
                                                          const std::string& system, uint64_t n,
                                                          bool detail) const {
  QEL_TRY_ASSIGN(std::string body,
                 Get("/list_repo_versions", {{"name", name},
                                             {"branch", branch},
                                             {"system", system},
                                             {"limit", std::to_string(n)},
                                             {"detail", BoolText(detail)},
                                             {"status", std::string(kCommited)}}));
  std::vector<Version> versions;
  // has_next and has_prev take part in the type check but are not returned, so a caller cannot
  // learn from the result that n cut the list short.
  bool has_next = false;
  bool has_prev = false;
  auto decoded = DecodeEnvelope(
      body, {JsonArrayOf("data", versions, VersionMembers), JsonMember::Bool("has_next", has_next),
             JsonMember::Bool("has_prev", has_prev)});
  if (!decoded) {
    return Errorf("invalid versions for {} in {}", name, branch);
  }
  return versions;
}

Result<std::vector<Repository>> MetaServer::ListRepos(const std::string& domain,
                                                      const std::string& business,
                                                      const std::string& project, uint64_t n,
                                                      uint64_t offset, bool detail) const {
  // Empty filters are sent as empty values, not left out. With no filters, n 20, offset 40 and
  // detail off, the query is business=&detail=false&domain=&limit=20&offset=40&project=.
  QEL_TRY_ASSIGN(std::string body, Get("/list_repos", {{"domain", domain},
                                                       {"business", business},
                                                       {"project", project},
                                                       {"limit", std::to_string(n)},
                                                       {"offset", std::to_string(offset)},
                                                       {"detail", BoolText(detail)}}));
  std::vector<Repository> repos;
  bool has_next = false;
  bool has_prev = false;
  auto decoded = DecodeEnvelope(
      body, {JsonArrayOf("data", repos, RepositoryMembers), JsonMember::Bool("has_next", has_next),
             JsonMember::Bool("has_prev", has_prev)});
  if (!decoded) {
    return Errorf("invalid repos for {}", decoded.error().message());
  }
  return repos;
}

Result<Repository> MetaServer::GetRepo(const std::string& domain, const std::string& business,
                                       const std::string& project) const {
  QEL_TRY_ASSIGN(std::string body,
                 Get("/get_repo", {{"domain", domain}, {"business", business}, {"name", project}}));
  // A 200 reply without data decodes too and yields a Repository with its default fields, so
  // success does not prove that the repository exists.
  Repository repo;
  auto decoded = DecodeEnvelope(body, {JsonMember::Object("data", RepositoryMembers(repo))});
  if (!decoded) {
    return Errorf("invalid repos for {}", decoded.error().message());
  }
  return repo;
}

}  // namespace qel::client
