#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The libpq parameters (keyword, value) a server connects to `url` with, in the order
// PQconnectdbParams must see them with expand_dbname set: the URL itself as "dbname", and around
// it bounds that keep a database that stops answering from holding requests for ever. A
// parameter the URL sets keeps the URL's value:
//   connect_timeout=10             seconds to connect and log in
//   keepalives=1, keepalives_idle=10, keepalives_interval=5, keepalives_count=3
//   tcp_user_timeout=30000         milliseconds sent data may stay unacknowledged
//   options=-c statement_timeout=30s, before the URL's own options unless they set
//                                  statement_timeout themselves
//   fallback_application_name=qel-server
// The URL's options are those of its options= parameter or, when it has none, of the PGOPTIONS
// environment variable, which libpq would have read.
std::vector<std::pair<std::string, std::string>> DatabaseConnectParams(const std::string& url);

// A message of libpq on one line, with `secret` (the password) replaced by "xxxxx".
std::string CleanDatabaseMessage(std::string_view message, std::string_view secret);

}  // namespace qel::server
