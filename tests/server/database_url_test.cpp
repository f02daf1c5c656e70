// The PostgreSQL catalogue's connection URL: how it is checked, and that its password appears in
// no message and no log line of the server.
#include "server/database_url.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pg_cluster.hpp"
#include "server/pg_meta_store.hpp"
#include "server_process.hpp"
#include <libpq-fe.h>

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

TEST(DatabaseUrlTest, RedactionHidesEveryFormOfThePassword) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://qel:secret@db:5432/qel", "postgresql://qel:xxxxx@db:5432/qel"},
      {"postgres://qel:se:cr:et@db/qel", "postgres://qel:xxxxx@db/qel"},
      {"postgresql://qel:p%40ss@db/qel", "postgresql://qel:xxxxx@db/qel"},
      {"postgresql://qel:pa@ss@db/qel", "postgresql://qel:xxxxx@db/qel"},
      {"postgresql://qel@db/qel", "postgresql://qel@db/qel"},
      {"postgresql://db/qel", "postgresql://db/qel"},
      {"postgresql://db/qel?user=qel&password=secret",
       "postgresql://db/qel?user=qel&password=xxxxx"},
      {"postgresql://db/qel?password=secret&sslmode=require",
       "postgresql://db/qel?password=xxxxx&sslmode=require"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactDatabaseUrl(c.url), c.shown);
  }
}

TEST(DatabaseUrlTest, CheckRefusesWhatLibpqCannotUseWithoutShowingThePassword) {
  struct Case {
    const char* url;
    bool ok;
    const char* msg;
  };
  const Case cases[] = {
      {"postgresql://qel:secret@db:5432/qel", true, ""},
      {"postgres://db/qel?sslmode=require", true, ""},
      {"mysql://qel:secret@db/qel", false,
       "database must be a postgresql:// URL, not \"mysql://qel:xxxxx@db/qel\""},
      {"host=db password=secret", false,
       "database must be a postgresql:// URL, not \"host=db password=secret\""},
      {"postgresql://qel:sec%zzret@db/qel", false,
       "database postgresql://qel:xxxxx@db/qel: invalid percent-encoded token: \"xxxxx\""},
      {"postgresql://db/qel?colour=blue", false,
       "database postgresql://db/qel?colour=blue: invalid URI query parameter: \"colour\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = CheckDatabaseUrl(c.url);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), c.msg);
    }
  }
}

TEST(DatabaseUrlTest, UnreachableDatabaseIsReportedWithoutThePassword) {
  // Port 1 on the loopback address: nothing listens there.
  auto store = PgMetaStore::Open("postgresql://qel:Unreachable-pw@127.0.0.1:1/qel", 2);
  ASSERT_FALSE(store.has_value());
  const std::string& msg = store.error().message();
  EXPECT_TRUE(
      msg.starts_with("opening database postgresql://qel:xxxxx@127.0.0.1:1/qel: "
                      "postgresql: connection to server at \"127.0.0.1\", port 1 failed"))
      << msg;
  EXPECT_EQ(msg.find("Unreachable-pw"), std::string::npos) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
}

TEST(PostgresDatabaseUrlTest, ConnectionsGetTheServersBoundsUnlessTheUrlSetsItsOwn) {
  std::string url = NewTestDatabase();
  if (url.empty()) {
    return;
  }
  struct Case {
    const char* name;
    std::string query;                              // appended to the URL
    const char* pgoptions;                          // PGOPTIONS in the environment, or null
    std::map<std::string, std::string> parameters;  // as the connection reports them
    const char* statement_timeout;                  // SHOW statement_timeout
    const char* search_path;                        // SHOW search_path
  };
  const std::map<std::string, std::string> defaults = {{"connect_timeout", "10"},
                                                       {"keepalives", "1"},
                                                       {"keepalives_idle", "10"},
                                                       {"keepalives_interval", "5"},
                                                       {"keepalives_count", "3"},
                                                       {"tcp_user_timeout", "30000"},
                                                       {"fallback_application_name", "qel-server"}};
  auto with = [&](std::map<std::string, std::string> changed) {
    std::map<std::string, std::string> out = defaults;
    for (auto& [key, value] : changed) {
      out[key] = value;
    }
    return out;
  };
  const char* kDefaultPath = "\"$user\", public";
  const Case cases[] = {
      {"nothing set", "", nullptr, defaults, "30s", kDefaultPath},
      {"connection bounds set",
       "?connect_timeout=3&keepalives=0&keepalives_idle=7&keepalives_interval=2&keepalives_count=9&"
       "tcp_user_timeout=4000",
       nullptr,
       with({{"connect_timeout", "3"},
             {"keepalives", "0"},
             {"keepalives_idle", "7"},
             {"keepalives_interval", "2"},
             {"keepalives_count", "9"},
             {"tcp_user_timeout", "4000"}}),
       "30s", kDefaultPath},
      {"statement timeout set", "?options=-c%20statement_timeout%3D1500", nullptr, defaults,
       "1500ms", kDefaultPath},
      {"statement timeout disabled", "?options=-c%20statement_timeout%3D0", nullptr, defaults, "0",
       kDefaultPath},
      {"other options set", "?options=-c%20search_path%3Dqel_a", nullptr, defaults, "30s", "qel_a"},
      {"options from the environment", "", "-c search_path=qel_b", defaults, "30s", "qel_b"},
      {"the URL's options before the environment's", "?options=-c%20search_path%3Dqel_a",
       "-c search_path=qel_b", defaults, "30s", "qel_a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pgoptions != nullptr) {
      ::setenv("PGOPTIONS", c.pgoptions, 1);
    } else {
      ::unsetenv("PGOPTIONS");
    }
    std::vector<std::pair<std::string, std::string>> params = DatabaseConnectParams(url + c.query);
    ::unsetenv("PGOPTIONS");
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [keyword, value] : params) {
      keywords.push_back(keyword.c_str());
      values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 1);
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    std::map<std::string, std::string> got;
    PQconninfoOption* info = PQconninfo(conn);
    for (PQconninfoOption* o = info; o->keyword != nullptr; ++o) {
      if (c.parameters.contains(o->keyword)) {
        got[o->keyword] = o->val != nullptr ? o->val : "";
      }
    }
    PQconninfoFree(info);
    EXPECT_EQ(got, c.parameters);
    auto show = [&](const char* setting) {
      PGresult* r = PQexec(conn, (std::string("SHOW ") + setting).c_str());
      std::string value = PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : PQresultErrorMessage(r);
      PQclear(r);
      return value;
    };
    EXPECT_EQ(show("statement_timeout"), c.statement_timeout);
    EXPECT_EQ(show("search_path"), c.search_path);
    PQfinish(conn);
  }
}

// Runs the server program with `environment` ("NAME=value ...") and `args` and returns its exit
// status and everything it wrote; for runs that end by themselves.
std::pair<int, std::string> RunServer(const std::string& environment, const std::string& args) {
  std::string command = environment + " " + std::string(QEL_BINARY_DIR) +
                        "/src/server/qel-server --listen 127.0.0.1:0 " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  int status = p != nullptr ? ::pclose(p) : -1;
  return {status, out};
}

TEST(DatabaseUrlTest, ServerReadsTheDatabaseFromTheEnvironmentAndNeverPrintsThePassword) {
  qel::testing::TempDir dir;
  auto [status, out] = RunServer("QEL_DATABASE_URL=postgresql://qel:Env-pw-1@127.0.0.1:1/qel",
                                 "--data " + dir / "data");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_TRUE(
      out.starts_with("qel-server: opening database "
                      "postgresql://qel:xxxxx@127.0.0.1:1/qel: postgresql: connection to "
                      "server at \"127.0.0.1\", port 1 failed"))
      << out;
  EXPECT_EQ(out.find("Env-pw-1"), std::string::npos) << out;

  auto [bad_status, bad_out] =
      RunServer("QEL_DATABASE_URL=sqlite:///x.db", "--data " + dir / "data");
  EXPECT_TRUE(WIFEXITED(bad_status) && WEXITSTATUS(bad_status) == 1) << bad_out;
  EXPECT_EQ(bad_out,
            "qel-server: QEL_DATABASE_URL: database must be a postgresql:// URL, not "
            "\"sqlite:///x.db\"\n");
}

TEST(PostgresServerTest, ServerOnPostgresLogsTheDatabaseWithoutItsPassword) {
  std::string url = NewTestDatabase();
  if (url.empty()) {
    return;
  }
  qel::testing::TempDir dir;
  qel::testing::WriteFile(dir.path() / "server.yaml", "database: " + url + "\n");
  std::string shown = RedactDatabaseUrl(url);
  ASSERT_NE(shown, url);
  {
    ServerProcess server(dir / "data", {"--config", dir / "server.yaml"});
    ASSERT_TRUE(server.WaitForStderr("serving on")) << server.Stderr();
    server.Signal(SIGTERM);
    server.Wait();
    std::string log = server.Stderr();
    EXPECT_NE(log.find(", catalogue in " + shown + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(kTestDatabasePassword), std::string::npos) << log;
  }
  // A wrong password from the environment: the server names the database and the refusal, and
  // neither password.
  std::string wrong = url;
  wrong.replace(wrong.find(kTestDatabasePassword), std::string(kTestDatabasePassword).size(),
                "Wrong-pw-2");
  auto [status, out] = RunServer("QEL_DATABASE_URL=" + wrong, "--data " + dir / "data");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_NE(out.find("qel-server: opening database " + shown + ": postgresql: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("password authentication failed for user \"qel\""), std::string::npos) << out;
  EXPECT_EQ(out.find("Wrong-pw-2"), std::string::npos) << out;
  EXPECT_EQ(out.find(kTestDatabasePassword), std::string::npos) << out;
}

}  // namespace
}  // namespace qel::server::testing
