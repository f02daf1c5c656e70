#include "qel/client/meta_server.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "qel/base/http/http.hpp"
#include "qel/castore/remote/url.hpp"
#include "qel/log/logger.hpp"
#include "qel/util/http.hpp"
#include "qel/util/json.hpp"
#include "qel/util/util.hpp"

namespace qel::client {
namespace {

using Json = nlohmann::ordered_json;

// ---- Lenient decoding of replies -------------------------------------------------------------
//
// The service's replies are decoded the way its own JSON decoder reads them: member names match
// without regard to ASCII case (a later duplicate wins), null and absent members leave the field
// as it was, unknown members are ignored, and a member of the wrong JSON type is an error.

std::string TypeName(const Json& v) {
  if (v.is_number_float()) {
    return "number " + v.dump();
  }
  if (v.is_number()) {
    return "number";
  }
  return v.type_name();
}

Error TypeError(const Json& v, std::string_view where, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal {} into {} of type {}", TypeName(v), where, type));
}

Result<void> ReadText(const Json& v, std::string_view where, std::string& out) {
  if (!v.is_string()) {
    return std::unexpected(TypeError(v, where, "string"));
  }
  out = v.get<std::string>();
  return {};
}

Result<void> ReadInt64(const Json& v, std::string_view where, int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(TypeError(v, where, "int64"));
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return std::unexpected(TypeError(v, where, "int64"));
}

Result<void> ReadUint64(const Json& v, std::string_view where, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return std::unexpected(TypeError(v, where, "uint64"));
}

Result<void> ReadBool(const Json& v, std::string_view where, bool& out) {
  if (!v.is_boolean()) {
    return std::unexpected(TypeError(v, where, "bool"));
  }
  out = v.get<bool>();
  return {};
}

// One named member of an object and how to read it. `read` sees only non-null values.
struct Member {
  std::string_view key;
  std::function<Result<void>(const Json& v, std::string_view where)> read;
};

// Reads the members of `v` (an object, or null for "nothing") named in `members`. `where` names
// the object in messages ("data", "data[2]").
Result<void> ReadObject(const Json& v, std::string_view where, const std::vector<Member>& members) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_object()) {
    return std::unexpected(TypeError(v, where, "object"));
  }
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) {
      continue;
    }
    for (const Member& m : members) {
      if (util::EqualFold(key, m.key)) {
        QEL_TRY(
            m.read(value, where.empty() ? std::string(m.key) : fmt::format("{}.{}", where, m.key)));
        break;
      }
    }
  }
  return {};
}

Member Text(std::string_view key, std::string& out) {
  return {key, [&out](const Json& v, std::string_view where) { return ReadText(v, where, out); }};
}
Member Int64(std::string_view key, int64_t& out) {
  return {key, [&out](const Json& v, std::string_view where) { return ReadInt64(v, where, out); }};
}
Member Uint64(std::string_view key, uint64_t& out) {
  return {key, [&out](const Json& v, std::string_view where) { return ReadUint64(v, where, out); }};
}
Member Bool(std::string_view key, bool& out) {
  return {key, [&out](const Json& v, std::string_view where) { return ReadBool(v, where, out); }};
}

Result<void> ReadRepository(const Json& v, std::string_view where, Repository& r) {
  return ReadObject(
      v, where,
      {Uint64("id", r.ID), Text("domain", r.Domain), Text("business", r.Business),
       Text("project", r.Project), Text("git", r.Git), Text("description", r.Description),
       Int64("created_at", r.CreatedAt), Int64("updated_at", r.UpdatedAt)});
}

Result<void> ReadVersion(const Json& v, std::string_view where, Version& r) {
  return ReadObject(v, where,
                    {Text("v", r.V), Text("system", r.System), Text("git_hash", r.GitHash),
                     Int64("build_time", r.BuildTime), Int64("commit_time", r.CommitTime),
                     Text("description", r.Description)});
}

Result<void> ReadRepositoryVersion(const Json& v, std::string_view where, RepositoryVersion& r) {
  return ReadObject(
      v, where,
      {Text("id", r.ID), Text("full_name", r.FullName), Text("branch", r.Branch),
       Text("version", r.Version), Text("system", r.System), Text("git_hash", r.GitHash),
       Text("description", r.Description), Text("status", r.Status),
       Int64("created_at", r.CreatedAt), Int64("updated_at", r.UpdatedAt)});
}

// A list of records; null gives an empty list, a null element a zero record.
template <class T>
Member List(std::string_view key, std::vector<T>& out,
            Result<void> (*read)(const Json&, std::string_view, T&)) {
  return {key, [&out, read](const Json& v, std::string_view where) -> Result<void> {
            if (!v.is_array()) {
              return std::unexpected(TypeError(v, where, "array"));
            }
            out.assign(v.size(), T{});
            for (size_t i = 0; i < v.size(); ++i) {
              QEL_TRY(read(v[i], fmt::format("{}[{}]", where, i), out[i]));
            }
            return {};
          }};
}

Member Record(std::string_view key, std::function<Result<void>(const Json&, std::string_view)> f) {
  return {key, std::move(f)};
}

// Decodes the reply envelope {code, msg, data, extra...}: `data` (and any extra members) as
// given, `code` and `msg` only checked for their type. A body that is not JSON is an error; the
// literal null decodes to nothing at all.
Result<void> DecodeEnvelope(const std::string& body, std::vector<Member> members) {
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  int64_t code = 0;
  std::string msg;
  members.push_back(Int64("code", code));
  members.push_back(Text("msg", msg));
  if (!doc.is_null() && !doc.is_object()) {
    return std::unexpected(TypeError(doc, "the reply", "object"));
  }
  return ReadObject(doc, "", members);
}

std::string BodyText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- Requests -------------------------------------------------------------------------------

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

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
  std::string url = location;
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }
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
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : query) {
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
  std::string location = u->Scheme + "://" + host + u->Path;
  log::Verbose("new meta server with {}, {}", location, c.Timeout);
  return MetaServer(ctx, std::move(location), c.Timeout, opt);
}

namespace {

util::HttpHeader Headers(const ClientOptions& opt) {
  util::HttpHeader header;
  if (std::string token = opt.GetString("Authorization", ""); !token.empty()) {
    header["Authorization"] = std::move(token);
  }
  return header;
}

}  // namespace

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
  Json request = {{"name", name}, {"version", version}, {"branch", branch}, {"system", system}};
  const std::string text = EncodeBody(request);
  QEL_TRY_ASSIGN(std::string url, RequestURL(location_, "/new_repo_version_id", ""));
  QEL_TRY_ASSIGN(Bytes reply, util::HttpPut2(ctx_, url, Headers(*opt_), text, timeout_));
  std::string id;
  auto decoded = DecodeEnvelope(BodyText(reply), {Record("data", [&](const Json& v, auto where) {
                                  return ReadObject(v, where, {Text("id", id)});
                                })});
  if (!decoded) {
    return Errorf("invalid manifest for {}@{} in {}", name, version, branch);
  }
  return id;
}

Result<void> MetaServer::CommitRepoVersion(const std::string& id, const std::string& name,
                                           const std::string& version, const std::string& branch,
                                           const std::string& gitHash, const std::string& system,
                                           const std::string& description) const {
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
  auto decoded = DecodeEnvelope(body, {Record("data", [&](const Json& v, auto where) {
                                  return ReadRepositoryVersion(v, where, record);
                                })});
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
  bool has_next = false;
  bool has_prev = false;
  auto decoded = DecodeEnvelope(body, {List<Version>("data", versions, ReadVersion),
                                       Bool("has_next", has_next), Bool("has_prev", has_prev)});
  if (!decoded) {
    return Errorf("invalid versions for {} in {}", name, branch);
  }
  return versions;
}

Result<std::vector<Repository>> MetaServer::ListRepos(const std::string& domain,
                                                      const std::string& business,
                                                      const std::string& project, uint64_t n,
                                                      uint64_t offset, bool detail) const {
  QEL_TRY_ASSIGN(std::string body, Get("/list_repos", {{"domain", domain},
                                                       {"business", business},
                                                       {"project", project},
                                                       {"limit", std::to_string(n)},
                                                       {"offset", std::to_string(offset)},
                                                       {"detail", BoolText(detail)}}));
  std::vector<Repository> repos;
  bool has_next = false;
  bool has_prev = false;
  auto decoded = DecodeEnvelope(body, {List<Repository>("data", repos, ReadRepository),
                                       Bool("has_next", has_next), Bool("has_prev", has_prev)});
  if (!decoded) {
    return Errorf("invalid repos for {}", decoded.error().message());
  }
  return repos;
}

Result<Repository> MetaServer::GetRepo(const std::string& domain, const std::string& business,
                                       const std::string& project) const {
  QEL_TRY_ASSIGN(std::string body,
                 Get("/get_repo", {{"domain", domain}, {"business", business}, {"name", project}}));
  Repository repo;
  auto decoded = DecodeEnvelope(
      body,
      {Record("data", [&](const Json& v, auto where) { return ReadRepository(v, where, repo); })});
  if (!decoded) {
    return Errorf("invalid repos for {}", decoded.error().message());
  }
  return repo;
}

}  // namespace qel::client
