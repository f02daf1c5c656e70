#include "server/database_url.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <libpq-fe.h>

namespace qel::server {
namespace {

// The scheme names libpq accepts.
constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

struct ConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// The password as written in the user part of `url` ("user:password@"), empty when none.
std::string_view RawPassword(std::string_view url) {
  size_t start = url.find("://");
  size_t at = url.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start + 3) {
    return {};
  }
  std::string_view user = url.substr(start + 3, at - start - 3);
  size_t colon = user.find(':');
  return colon == std::string_view::npos ? std::string_view() : user.substr(colon + 1);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) {
    return;
  }
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// CleanDatabaseMessage that also hides the part of the password libpq quotes when it cannot
// parse a URL (the malformed "%zz" token, say).
std::string CleanParseMessage(std::string_view message, std::string_view secret) {
  std::string out = CleanDatabaseMessage(message, secret);
  if (secret.empty()) {
    return out;
  }
  for (size_t open = out.find('"'); open != std::string::npos;) {
    size_t close = out.find('"', open + 1);
    if (close == std::string::npos) {
      break;
    }
    std::string_view quoted = std::string_view(out).substr(open + 1, close - open - 1);
    if (!quoted.empty() && secret.find(quoted) != std::string_view::npos) {
      out.replace(open + 1, quoted.size(), "xxxxx");
      close = open + 6;
    }
    open = out.find('"', close + 1);
  }
  return out;
}

}  // namespace

std::string CleanDatabaseMessage(std::string_view message, std::string_view secret) {
  std::string out;
  bool blank = false;
  for (char c : message) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) {
      out += ' ';
      blank = false;
    }
    out += c;
  }
  ReplaceAll(out, secret, "xxxxx");
  return out;
}

std::string DatabasePassword(const std::string& url) {
  std::unique_ptr<PQconninfoOption, ConninfoDeleter> options(PQconninfoParse(url.c_str(), nullptr));
  if (options == nullptr) {
    return {};
  }
  for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) {
      return o->val;
    }
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> DatabaseConnectParams(const std::string& url) {
  // libpq takes a parameter's last value: the defaults come before the URL so that it overrides
  // them, the options after it since they are the URL's own with the statement timeout added.
  std::vector<std::pair<std::string, std::string>> params = {
      {"connect_timeout", "10"},
      {"keepalives", "1"},
      {"keepalives_idle", "10"},
      {"keepalives_interval", "5"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "30000"},
      {"fallback_application_name", "qel-server"},
      {"dbname", url},
  };
  std::string options;
  bool set = false;
  std::unique_ptr<PQconninfoOption, ConninfoDeleter> parsed(PQconninfoParse(url.c_str(), nullptr));
  for (PQconninfoOption* o = parsed.get(); o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "options" && o->val != nullptr) {
      options = o->val;
      set = true;
    }
  }
  if (const char* env = std::getenv("PGOPTIONS"); !set && env != nullptr) {
    options = env;
  }
  // A statement the database gives up on ends with an error the server can report; a database
  // that stopped answering at all is bounded by the connection's own deadlines instead.
  if (options.find("statement_timeout") == std::string::npos) {
    options = options.empty() ? "-c statement_timeout=30s" : "-c statement_timeout=30s " + options;
  }
  params.emplace_back("options", options);
  return params;
}

std::string RedactDatabaseUrl(std::string_view url) {
  std::string out(url);
  std::string_view raw = RawPassword(url);
  if (!raw.empty()) {
    size_t at = static_cast<size_t>(raw.data() - url.data());
    out.replace(at, raw.size(), "xxxxx");
  }
  // A password given as a parameter: ?password=... or &password=...
  for (char lead : {'?', '&'}) {
    std::string key = std::string(1, lead) + "password=";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
      size_t value = at + key.size();
      size_t end = out.find('&', value);
      out.replace(value, (end == std::string::npos ? out.size() : end) - value, "xxxxx");
    }
  }
  return out;
}

Result<void> CheckDatabaseUrl(std::string_view url) {
  bool scheme = std::any_of(std::begin(kSchemes), std::end(kSchemes),
                            [&](std::string_view s) { return url.starts_with(s); });
  if (!scheme) {
    return Errorf("database must be a postgresql:// URL, not \"{}\"", RedactDatabaseUrl(url));
  }
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoDeleter> options(
      PQconninfoParse(std::string(url).c_str(), &error));
  if (options == nullptr) {
    std::string reason = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    return Errorf("database {}: {}", RedactDatabaseUrl(url),
                  CleanParseMessage(reason, RawPassword(url)));
  }
  return {};
}

}  // namespace qel::server
