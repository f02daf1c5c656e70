#pragma once

#include <string>
#include <string_view>

#include "qel/base/core/error.hpp"

// The URL of a PostgreSQL database ("postgresql://user:password@host:port/db"), as the
// configuration gives it. Its password never reaches a log or a message: these helpers give the
// form that may be shown.
namespace qel::server {

// `url` with the password replaced by "xxxxx", both after "user:" and in a password=
// parameter: "postgresql://qel:xxxxx@db:5432/qel".
std::string RedactDatabaseUrl(std::string_view url);

// Checks that `url` is a postgresql:// (or postgres://) URL that libpq can read. Fails with
// "database must be a postgresql:// URL, not "<redacted url>"" or "database <redacted url>:
// <reason>".
Result<void> CheckDatabaseUrl(std::string_view url);

// The password libpq reads from `url` (percent-decoded, or from a password= parameter); empty
// when there is none.
std::string DatabasePassword(const std::string& url);

// A message of libpq on one line, with `secret` (the password) replaced by "xxxxx".
std::string CleanDatabaseMessage(std::string_view message, std::string_view secret);

}  // namespace qel::server
