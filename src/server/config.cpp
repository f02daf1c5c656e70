#include "server/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include "server/database_url.hpp"
#include "server/names.hpp"
#include <yaml-cpp/yaml.h>

#include "qel/base/core/io.hpp"

namespace qel::server {
namespace {

Result<void> CheckKeys(const YAML::Node& map, std::string_view where,
                       std::initializer_list<std::string_view> known) {
  for (const auto& entry : map) {
    auto key = entry.first.as<std::string>();
    bool found = false;
    for (auto k : known) {
      found = found || key == k;
    }
    if (!found) {
      return Errorf("unknown key {} in {}", Quote(key), where);
    }
  }
  return {};
}

Result<std::string> ServiceAddress(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) {
    return Errorf("services.{} must be a text", key);
  }
  auto text = node.as<std::string>();
  while (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  bool http = text.starts_with("http://") && text.size() > 7;
  bool https = text.starts_with("https://") && text.size() > 8;
  if (!http && !https) {
    return Errorf("services.{} must be an http:// or https:// address, not {}", key, Quote(text));
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Errorf("services.{} must not contain blanks or control characters", key);
    }
  }
  return text;
}

Result<uint64_t> PositiveNumber(const YAML::Node& node, std::string_view key) {
  auto text = node.IsScalar() ? node.as<std::string>() : std::string();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return Errorf("{} must be a positive whole number", key);
  }
  return value;
}

Result<std::vector<TokenGrant>> ParseTokens(const YAML::Node& node) {
  if (!node.IsSequence()) {
    return Fail("tokens must be a list of {token, rights} entries");
  }
  std::vector<TokenGrant> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < node.size(); ++i) {
    const YAML::Node& entry = node[i];
    if (!entry.IsMap()) {
      return Errorf("tokens[{}] must be a mapping with token and rights", i);
    }
    QEL_TRY(CheckKeys(entry, fmt::format("tokens[{}]", i), {"token", "rights", "label"}));
    TokenGrant grant;
    if (!entry["token"] || !entry["token"].IsScalar() || entry["token"].as<std::string>().empty()) {
      return Errorf("tokens[{}].token must be a non-empty text", i);
    }
    grant.token = entry["token"].as<std::string>();
    for (char c : grant.token) {
      // The client sends the token as a header value, which cannot carry these.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return Errorf("tokens[{}].token must not contain control characters", i);
      }
    }
    // Clients trim their token and HTTP trims header values: such a token could never match.
    if (grant.token.front() == ' ' || grant.token.back() == ' ') {
      return Errorf("tokens[{}].token must not begin or end with a blank", i);
    }
    if (!seen.insert(grant.token).second) {
      return Errorf("tokens[{}] repeats an earlier token", i);
    }
    if (const YAML::Node label = entry["label"]) {
      grant.label = label.IsScalar() ? label.as<std::string>() : std::string();
      bool ok = !grant.label.empty() && grant.label.size() <= 64;
      for (char c : grant.label) {
        ok = ok && (IsNamePart(std::string_view(&c, 1)) || c == '.');
      }
      if (!ok) {
        return Errorf("tokens[{}].label must be 1 to 64 letters, digits, \".\", \"-\" and \"_\"",
                      i);
      }
    }
    const YAML::Node rights = entry["rights"];
    if (!rights || !rights.IsSequence() || rights.size() == 0) {
      return Errorf("tokens[{}].rights must be a non-empty list of read and write", i);
    }
    for (const auto& r : rights) {
      auto right = r.IsScalar() ? r.as<std::string>() : std::string();
      if (right == "read") {
        grant.read = true;
      } else if (right == "write") {
        grant.write = true;
      } else {
        return Errorf("tokens[{}].rights: unknown right {}, expected read or write", i,
                      Quote(right));
      }
    }
    out.push_back(std::move(grant));
  }
  return out;
}

Result<S3Settings> ParseObjects(const YAML::Node& node) {
  if (!node.IsMap()) {
    return Fail("objects must be a mapping");
  }
  QEL_TRY(
      CheckKeys(node, "objects", {"s3_endpoint", "bucket", "region", "access_key", "secret_key"}));
  S3Settings out;
  struct Field {
    const char* key;
    std::string* value;
    bool required;
  };
  for (Field f : {Field{"s3_endpoint", &out.endpoint, true}, Field{"bucket", &out.bucket, true},
                  Field{"region", &out.region, false}, Field{"access_key", &out.access_key, true},
                  Field{"secret_key", &out.secret_key, false}}) {
    const YAML::Node value = node[f.key];
    if (!value) {
      if (f.required) {
        return Errorf("objects.{} is missing", f.key);
      }
      continue;
    }
    if (!value.IsScalar() || value.as<std::string>().empty()) {
      return Errorf("objects.{} must be a non-empty text", f.key);
    }
    *f.value = value.as<std::string>();
    for (char c : *f.value) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
        return Errorf("objects.{} must not contain blanks or control characters", f.key);
      }
    }
  }
  while (out.endpoint.back() == '/') {
    out.endpoint.pop_back();
  }
  bool http = out.endpoint.starts_with("http://") && out.endpoint.size() > 7;
  bool https = out.endpoint.starts_with("https://") && out.endpoint.size() > 8;
  if ((!http && !https) || out.endpoint.find('?') != std::string::npos) {
    return Errorf("objects.s3_endpoint must be an http:// or https:// address, not {}",
                  Quote(out.endpoint));
  }
  // The rules every S3-compatible service applies to bucket names.
  bool bucket_ok = out.bucket.size() >= 3 && out.bucket.size() <= 63 && out.bucket.front() != '-' &&
                   out.bucket.front() != '.' && out.bucket.back() != '-' &&
                   out.bucket.back() != '.';
  for (char c : out.bucket) {
    bucket_ok =
        bucket_ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  }
  if (!bucket_ok) {
    return Errorf(
        "objects.bucket must be 3 to 63 lower-case letters, digits, \".\" and \"-\", "
        "not {}",
        Quote(out.bucket));
  }
  return out;
}

Result<ServerConfig> ParseRoot(const YAML::Node& root) {
  ServerConfig config;
  if (root.IsNull()) {
    return config;
  }
  if (!root.IsMap()) {
    return Fail("the configuration must be a mapping");
  }
  QEL_TRY(CheckKeys(root, "the configuration",
                    {"workers", "keep_alive_seconds", "header_timeout_seconds",
                     "body_timeout_seconds", "max_connections", "io_threads", "allowed_hosts",
                     "services", "tokens", "limits", "database", "objects", "scrub"}));
  if (const YAML::Node workers = root["workers"]) {
    QEL_TRY_ASSIGN(uint64_t n, PositiveNumber(workers, "workers"));
    if (n > 1024) {
      return Fail("workers must be at most 1024");
    }
    config.workers = static_cast<int>(n);
    config.warnings.push_back(
        "workers no longer applies and is ignored: connections do not hold a thread any more");
  }
  struct Bounded {
    const char* key;
    int* value;
    uint64_t max;
  };
  for (Bounded b : {Bounded{"keep_alive_seconds", &config.keep_alive_seconds, 3600},
                    Bounded{"header_timeout_seconds", &config.header_timeout_seconds, 3600},
                    Bounded{"body_timeout_seconds", &config.body_timeout_seconds, 86400},
                    Bounded{"max_connections", &config.max_connections, 1000000},
                    Bounded{"io_threads", &config.io_threads, 256}}) {
    if (const YAML::Node node = root[b.key]) {
      QEL_TRY_ASSIGN(uint64_t n, PositiveNumber(node, b.key));
      if (n > b.max) {
        return Errorf("{} must be at most {}", b.key, b.max);
      }
      *b.value = static_cast<int>(n);
    }
  }
  if (const YAML::Node hosts = root["allowed_hosts"]) {
    if (!hosts.IsSequence()) {
      return Fail("allowed_hosts must be a list of host names");
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
      auto host = hosts[i].IsScalar() ? hosts[i].as<std::string>() : std::string();
      bool ok = !host.empty() && host.size() <= 255;
      for (char c : host) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']');
      }
      if (!ok) {
        return Errorf("allowed_hosts[{}] must be a host name, optionally with a port", i);
      }
      config.allowed_hosts.push_back(std::move(host));
    }
  }
  if (const YAML::Node database = root["database"]) {
    if (!database.IsScalar() || database.as<std::string>().empty()) {
      return Fail("database must be a postgresql:// URL");
    }
    config.database = database.as<std::string>();
    QEL_TRY(CheckDatabaseUrl(config.database));
  }
  if (const YAML::Node objects = root["objects"]) {
    QEL_TRY_ASSIGN(config.objects, ParseObjects(objects));
  }
  if (const YAML::Node services = root["services"]) {
    if (!services.IsMap()) {
      return Fail("services must be a mapping");
    }
    QEL_TRY(CheckKeys(services, "services", {"meta_address", "index_address", "chunk_address"}));
    struct Address {
      const char* key;
      std::string* value;
    };
    for (Address a : {Address{"meta_address", &config.meta_address},
                      Address{"index_address", &config.index_address},
                      Address{"chunk_address", &config.chunk_address}}) {
      if (services[a.key]) {
        QEL_TRY_ASSIGN(*a.value, ServiceAddress(services[a.key], a.key));
      }
    }
  }
  if (const YAML::Node tokens = root["tokens"]) {
    QEL_TRY_ASSIGN(config.tokens, ParseTokens(tokens));
  }
  if (const YAML::Node scrub = root["scrub"]) {
    if (!scrub.IsMap()) {
      return Fail("scrub must be a mapping");
    }
    QEL_TRY(CheckKeys(scrub, "scrub", {"every_hours", "megabytes_per_second"}));
    if (scrub["every_hours"]) {
      QEL_TRY_ASSIGN(config.scrub.every_hours,
                     PositiveNumber(scrub["every_hours"], "scrub.every_hours"));
      if (config.scrub.every_hours > 24 * 365) {
        return Fail("scrub.every_hours must be at most 8760");
      }
    }
    if (scrub["megabytes_per_second"]) {
      QEL_TRY_ASSIGN(config.scrub.megabytes_per_second,
                     PositiveNumber(scrub["megabytes_per_second"], "scrub.megabytes_per_second"));
      if (config.scrub.megabytes_per_second > 1000000) {
        return Fail("scrub.megabytes_per_second must be at most 1000000");
      }
    }
  }
  if (const YAML::Node limits = root["limits"]) {
    if (!limits.IsMap()) {
      return Fail("limits must be a mapping");
    }
    QEL_TRY(CheckKeys(limits, "limits",
                      {"meta_body_bytes", "index_body_bytes", "chunk_body_bytes",
                       "chunk_plain_bytes", "header_bytes", "header_count", "body_memory_bytes"}));
    struct Field {
      const char* key;
      uint64_t* value;
    };
    for (Field f : {Field{"meta_body_bytes", &config.limits.meta_body_bytes},
                    Field{"index_body_bytes", &config.limits.index_body_bytes},
                    Field{"chunk_body_bytes", &config.limits.chunk_body_bytes},
                    Field{"chunk_plain_bytes", &config.limits.chunk_plain_bytes},
                    Field{"header_bytes", &config.limits.header_bytes},
                    Field{"header_count", &config.limits.header_count},
                    Field{"body_memory_bytes", &config.limits.body_memory_bytes}}) {
      if (limits[f.key]) {
        QEL_TRY_ASSIGN(*f.value, PositiveNumber(limits[f.key], fmt::format("limits.{}", f.key)));
      }
    }
  }
  return config;
}

}  // namespace

std::string ListenAddress::String() const {
  if (host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

bool ListenAddress::IsLoopback() const {
  if (host == "localhost" || host == "::1") {
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  }
  return false;
}

bool ListenAddress::IsWildcard() const {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return v4.s_addr == INADDR_ANY;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_UNSPECIFIED(&v6) != 0;
  }
  return false;
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto invalid = [&] {
    return Errorf("invalid listen address {}, expected <host>:<port>", Quote(text));
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return invalid();
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      return invalid();
    }
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return invalid();
    }
  } else {
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
      if (!ok) {
        return invalid();
      }
    }
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return invalid();
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(port)};
}

Result<ServerConfig> ParseServerConfig(std::string_view yaml, std::string_view origin) {
  Result<ServerConfig> result = Fail("unreachable");
  // yaml-cpp reports every problem by throwing; nothing of it escapes this function.
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    result = ParseRoot(root);
  } catch (const YAML::Exception& e) {
    result = Fail(std::string(e.what()));
  } catch (const std::exception& e) {
    result = Fail(std::string(e.what()));
  }
  if (!result) {
    return Fail(std::move(result).error().Wrap(origin));
  }
  return result;
}

Result<ServerConfig> LoadServerConfig(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Errorf("cannot read {}: {}", path, ErrnoText(errno));
  }
  FdSource src(fd.get(), path);
  LimitedSource limited(src, uint64_t{1} << 20);
  auto bytes = ReadAll(limited);
  if (!bytes) {
    return Fail(std::move(bytes).error().Wrap(fmt::format("cannot read {}", path)));
  }
  return ParseServerConfig(std::string(bytes->begin(), bytes->end()), path);
}

}  // namespace qel::server
