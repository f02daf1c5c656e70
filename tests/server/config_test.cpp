// The YAML configuration, listen addresses and the name rules.
#include "server/config.hpp"

#include <gtest/gtest.h>

#include "server/names.hpp"

#include "support/temp_dir.hpp"

namespace qel::server {
namespace {

TEST(ConfigTest, FullConfigurationIsRead) {
  auto config = ParseServerConfig(R"(
workers: 8
keep_alive_seconds: 30
database: postgresql://qel:secret@db.example:5432/qel
services:
  meta_address: http://meta.example:8080/
  index_address: https://cdn.example/objects//
  chunk_address: http://10.0.0.5:9000
tokens:
  - token: "reader token"
    rights: [read]
  - token: writer
    rights: [read, write]
limits:
  meta_body_bytes: 1024
  index_body_bytes: 2048
  chunk_body_bytes: 4096
  chunk_plain_bytes: 8192
)",
                                  "test.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->workers, 8);
  EXPECT_EQ(config->keep_alive_seconds, 30);
  EXPECT_EQ(config->database, "postgresql://qel:secret@db.example:5432/qel");
  EXPECT_EQ(config->meta_address, "http://meta.example:8080");
  EXPECT_EQ(config->index_address, "https://cdn.example/objects");
  EXPECT_EQ(config->chunk_address, "http://10.0.0.5:9000");
  ASSERT_EQ(config->tokens.size(), 2u);
  EXPECT_EQ(config->tokens[0].token, "reader token");
  EXPECT_TRUE(config->tokens[0].read);
  EXPECT_FALSE(config->tokens[0].write);
  EXPECT_EQ(config->tokens[1].token, "writer");
  EXPECT_TRUE(config->tokens[1].read && config->tokens[1].write);
  EXPECT_EQ(config->limits.meta_body_bytes, 1024u);
  EXPECT_EQ(config->limits.index_body_bytes, 2048u);
  EXPECT_EQ(config->limits.chunk_body_bytes, 4096u);
  EXPECT_EQ(config->limits.chunk_plain_bytes, 8192u);
}

TEST(ConfigTest, EmptyConfigurationKeepsDefaults) {
  for (const char* text : {"", "# nothing\n", "~"}) {
    SCOPED_TRACE(text);
    auto config = ParseServerConfig(text, "c.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_TRUE(config->tokens.empty());
    EXPECT_TRUE(config->meta_address.empty());
    EXPECT_EQ(config->workers, 128);
    EXPECT_EQ(config->limits.chunk_body_bytes, 1u << 20);
    EXPECT_TRUE(config->database.empty());
  }
}

TEST(ConfigTest, InvalidConfigurationsAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    const char* yaml;
    std::string msg;
  };
  const Case cases[] = {
      {"not a mapping", "- a\n- b\n", "c.yaml: the configuration must be a mapping"},
      {"misspelt key", "token:\n  - token: a\n    rights: [read]\n",
       "c.yaml: unknown key \"token\" in the configuration"},
      {"unknown service key", "services:\n  meta: http://x\n",
       "c.yaml: unknown key \"meta\" in services"},
      {"address without scheme", "services:\n  chunk_address: cdn.example\n",
       "c.yaml: services.chunk_address must be an http:// or https:// address, not "
       "\"cdn.example\""},
      {"address with a blank", "services:\n  meta_address: \"http://a b\"\n",
       "c.yaml: services.meta_address must not contain blanks or control characters"},
      {"tokens not a list", "tokens: abc\n",
       "c.yaml: tokens must be a list of {token, rights} entries"},
      {"empty token", "tokens:\n  - token: \"\"\n    rights: [read]\n",
       "c.yaml: tokens[0].token must be a non-empty text"},
      {"token with a trailing blank", "tokens:\n  - token: \"a \"\n    rights: [read]\n",
       "c.yaml: tokens[0].token must not begin or end with a blank"},
      {"repeated token",
       "tokens:\n  - token: a\n    rights: [read]\n  - token: a\n    rights: [write]\n",
       "c.yaml: tokens[1] repeats an earlier token"},
      {"no rights", "tokens:\n  - token: a\n",
       "c.yaml: tokens[0].rights must be a non-empty "
       "list of read and write"},
      {"unknown right", "tokens:\n  - token: a\n    rights: [admin]\n",
       "c.yaml: tokens[0].rights: unknown right \"admin\", expected read or write"},
      {"unknown token key", "tokens:\n  - token: a\n    rights: [read]\n    role: x\n",
       "c.yaml: unknown key \"role\" in tokens[0]"},
      {"zero limit", "limits:\n  chunk_body_bytes: 0\n",
       "c.yaml: limits.chunk_body_bytes must be a positive whole number"},
      {"text limit", "limits:\n  index_body_bytes: lots\n",
       "c.yaml: limits.index_body_bytes must be a positive whole number"},
      {"negative workers", "workers: -4\n", "c.yaml: workers must be a positive whole number"},
      {"too many workers", "workers: 5000\n", "c.yaml: workers must be at most 1024"},
      {"keep-alive of an hour and more", "keep_alive_seconds: 3601\n",
       "c.yaml: keep_alive_seconds must be at most 3600"},
      {"database of another kind", "database: mysql://qel:secret@db/qel\n",
       "c.yaml: database must be a postgresql:// URL, not \"mysql://qel:xxxxx@db/qel\""},
      {"database as a mapping", "database:\n  host: db\n",
       "c.yaml: database must be a postgresql:// URL"},
      {"database with a malformed password", "database: postgresql://qel:se%zzcret@db/qel\n",
       "c.yaml: database postgresql://qel:xxxxx@db/qel: invalid percent-encoded token: "
       "\"xxxxx\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ParseServerConfig(c.yaml, "c.yaml");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.msg);
  }
  auto broken = ParseServerConfig("services: [unclosed\n", "c.yaml");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("c.yaml: ")) << broken.error().message();
}

TEST(ConfigTest, MissingFileIsReported) {
  qel::testing::TempDir dir;
  auto config = LoadServerConfig(dir / "absent.yaml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(),
            "cannot read " + (dir / "absent.yaml") + ": no such file or directory");
}

TEST(ConfigTest, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:65535", true, "::1", 65535},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"127.0.0.1", false, "", 0},
      {":80", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:8o", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1:80", false, "", 0},
      {"host name:80", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseListenAddress(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
      EXPECT_EQ(a->String(), c.text);
    } else {
      EXPECT_EQ(a.error().message(),
                std::string("invalid listen address \"") + c.text + "\", expected <host>:<port>");
    }
  }
}

TEST(NamesTest, RepositoryNamesNeedThreeNonEmptyParts) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"x.y.z", true},    {"Ab-1.c_D.9", true},    {"x.y", false},  {"x.y.z.w", false},
      {".y.z", false},    {"x..z", false},         {"x.y.", false}, {"x.y.z ", false},
      {"x.y/z.w", false}, {"x.y.\xc3\xa9", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = ParseRepoName(c.name);
    EXPECT_EQ(n.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(n->Full(), c.name);
    }
  }
}

TEST(NamesTest, QuoteEscapesControlsAndCutsLongValues) {
  EXPECT_EQ(Quote("a\tb"), "\"a\\x09b\"");
  EXPECT_EQ(Quote(std::string(100, 'v')), "\"" + std::string(80, 'v') + "...\"");
}

}  // namespace
}  // namespace qel::server
