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
      {"scrub not a mapping", "scrub: daily\n", "c.yaml: scrub must be a mapping"},
      {"unknown scrub key", "scrub:\n  every: 24\n", "c.yaml: unknown key \"every\" in scrub"},
      {"scrub never", "scrub:\n  every_hours: 0\n",
       "c.yaml: scrub.every_hours must be a positive whole number"},
      {"scrub less than yearly", "scrub:\n  every_hours: 9000\n",
       "c.yaml: scrub.every_hours must be at most 8760"},
      {"scrub too fast", "scrub:\n  megabytes_per_second: 2000000\n",
       "c.yaml: scrub.megabytes_per_second must be at most 1000000"},
      {"text limit", "limits:\n  index_body_bytes: lots\n",
       "c.yaml: limits.index_body_bytes must be a positive whole number"},
      {"negative workers", "workers: -4\n", "c.yaml: workers must be a positive whole number"},
      {"too many workers", "workers: 5000\n", "c.yaml: workers must be at most 1024"},
      {"keep-alive of an hour and more", "keep_alive_seconds: 3601\n",
       "c.yaml: keep_alive_seconds must be at most 3600"},
      {"no head deadline", "header_timeout_seconds: 0\n",
       "c.yaml: header_timeout_seconds must be a positive whole number"},
      {"body deadline past a day", "body_timeout_seconds: 86401\n",
       "c.yaml: body_timeout_seconds must be at most 86400"},
      {"no connections", "max_connections: 0\n",
       "c.yaml: max_connections must be a positive whole number"},
      {"zero header count", "limits:\n  header_count: 0\n",
       "c.yaml: limits.header_count must be a positive whole number"},
      {"no memory for bodies", "limits:\n  body_memory_bytes: 0\n",
       "c.yaml: limits.body_memory_bytes must be a positive whole number"},
      {"negative memory for bodies", "limits:\n  body_memory_bytes: -268435456\n",
       "c.yaml: limits.body_memory_bytes must be a positive whole number"},
      {"allowed hosts not a list", "allowed_hosts: qel.internal\n",
       "c.yaml: allowed_hosts must be a list of host names"},
      {"allowed host with a path", "allowed_hosts: [\"qel.internal/x\"]\n",
       "c.yaml: allowed_hosts[0] must be a host name, optionally with a port"},
      {"token label with a blank", "tokens:\n  - token: a\n    rights: [read]\n    label: a b\n",
       "c.yaml: tokens[0].label must be 1 to 64 letters, digits, \".\", \"-\" and \"_\""},
      {"database of another kind", "database: mysql://qel:secret@db/qel\n",
       "c.yaml: database must be a postgresql:// URL, not \"mysql://qel:xxxxx@db/qel\""},
      {"database as a mapping", "database:\n  host: db\n",
       "c.yaml: database must be a postgresql:// URL"},
      {"database with a malformed password", "database: postgresql://qel:se%zzcret@db/qel\n",
       "c.yaml: database postgresql://qel:xxxxx@db/qel: invalid percent-encoded token: "
       "\"xxxxx\""},
      {"objects as a text", "objects: s3\n", "c.yaml: objects must be a mapping"},
      {"objects without a bucket",
       "objects:\n  s3_endpoint: http://s3\n  access_key: a\n  secret_key: s\n",
       "c.yaml: objects.bucket is missing"},
      {"objects with an unknown key",
       "objects:\n  s3_endpoint: http://s3\n  bucket: qel\n  access_key: a\n  acl: private\n",
       "c.yaml: unknown key \"acl\" in objects"},
      {"endpoint without scheme",
       "objects:\n  s3_endpoint: s3.example:7480\n  bucket: qel\n  access_key: a\n",
       "c.yaml: objects.s3_endpoint must be an http:// or https:// address, not "
       "\"s3.example:7480\""},
      {"bucket with capitals",
       "objects:\n  s3_endpoint: http://s3\n  bucket: Qel\n  access_key: a\n",
       "c.yaml: objects.bucket must be 3 to 63 lower-case letters, digits, \".\" and \"-\", not "
       "\"Qel\""},
      {"empty secret key",
       "objects:\n  s3_endpoint: http://s3\n  bucket: qel\n  access_key: a\n  secret_key: \"\"\n",
       "c.yaml: objects.secret_key must be a non-empty text"},
      {"secret key with a blank, not shown",
       "objects:\n  s3_endpoint: http://s3\n  bucket: qel\n  access_key: a\n"
       "  secret_key: \"Sk-9 secret\"\n",
       "c.yaml: objects.secret_key must not contain blanks or control characters"},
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

TEST(ConfigTest, MemoryForRequestBodies) {
  auto config = ParseServerConfig("limits:\n  body_memory_bytes: 1073741824\n", "c.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->limits.body_memory_bytes, uint64_t{1} << 30);
  EXPECT_EQ(config->limits.index_body_bytes, uint64_t{64} << 20) << "other limits untouched";

  auto unset = ParseServerConfig("limits:\n  chunk_body_bytes: 4096\n", "c.yaml");
  ASSERT_TRUE(unset.has_value()) << unset.error().message();
  EXPECT_EQ(unset->limits.body_memory_bytes, uint64_t{256} << 20);
}

TEST(ConfigTest, ObjectsInABucket) {
  auto config = ParseServerConfig(
      "objects:\n  s3_endpoint: http://127.0.0.1:7480/\n  bucket: qel-objects\n"
      "  access_key: AKEXAMPLE\n  secret_key: SKEXAMPLE\n",
      "c.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_TRUE(config->objects.Enabled());
  EXPECT_EQ(config->objects.endpoint, "http://127.0.0.1:7480");
  EXPECT_EQ(config->objects.bucket, "qel-objects");
  EXPECT_EQ(config->objects.region, "us-east-1") << "the default region";
  EXPECT_EQ(config->objects.access_key, "AKEXAMPLE");
  EXPECT_EQ(config->objects.secret_key, "SKEXAMPLE");

  auto local = ParseServerConfig("keep_alive_seconds: 3\n", "c.yaml");
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->objects.Enabled());
}

TEST(ConfigTest, FrontSettingsAndAnOutdatedKey) {
  auto config = ParseServerConfig(R"(
workers: 64
header_timeout_seconds: 3
body_timeout_seconds: 40
max_connections: 900
io_threads: 2
allowed_hosts: [qel.internal, "balancer:8080"]
tokens:
  - token: t
    rights: [read]
    label: ci-reader
limits:
  header_bytes: 4096
  header_count: 20
scrub:
  every_hours: 168
  megabytes_per_second: 20
)",
                                  "c.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->header_timeout_seconds, 3);
  EXPECT_EQ(config->body_timeout_seconds, 40);
  EXPECT_EQ(config->max_connections, 900);
  EXPECT_EQ(config->io_threads, 2);
  EXPECT_EQ(config->allowed_hosts, (std::vector<std::string>{"qel.internal", "balancer:8080"}));
  EXPECT_EQ(config->tokens[0].label, "ci-reader");
  EXPECT_EQ(config->limits.header_bytes, 4096u);
  EXPECT_EQ(config->limits.header_count, 20u);
  EXPECT_EQ(config->scrub.every_hours, 168u);
  EXPECT_EQ(config->scrub.megabytes_per_second, 20u);
  EXPECT_EQ(config->warnings, (std::vector<std::string>{
                                  "workers no longer applies and is ignored: connections do not "
                                  "hold a thread any more"}));
  auto fresh = ParseServerConfig("keep_alive_seconds: 5\n", "c.yaml");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->warnings.empty());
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

TEST(NamesTest, FreeTextsHaveLimitsAndNoControlOrBidirectionalCharacters) {
  struct Case {
    const char* name;
    bool git_hash;  // else a description
    std::string text;
    std::string msg;  // empty: accepted
  };
  const Case cases[] = {
      {"hash of 128 bytes", true, std::string(128, 'a'), ""},
      {"hash of 129 bytes", true, std::string(129, 'a'), "git_hash is longer than 128 bytes"},
      {"hash with a line break", true, "abc\n", "git_hash contains control characters"},
      {"hash with a C1 control", true,
       "ab\xc2\x9b"
       "c",
       "git_hash contains control characters"},
      {"hash with an isolate", true, "ab\xe2\x81\xa6",
       "git_hash contains bidirectional formatting characters"},
      {"description of 4096 bytes", false, std::string(4096, 'd'), ""},
      {"description of 4097 bytes", false, std::string(4097, 'd'),
       "description is longer than 4096 bytes"},
      {"description with lines and tabs", false, "first line\n\tsecond", ""},
      {"description with an escape", false, "red \x1b[31m",
       "description contains control characters"},
      {"description with a carriage return", false, "a\rb",
       "description contains control characters"},
      {"description with a left-to-right mark", false, "a\xe2\x80\x8e",
       "description contains bidirectional formatting characters"},
      {"description with an Arabic letter mark", false, "a\xd8\x9c",
       "description contains bidirectional formatting characters"},
      {"description in other scripts", false,
       "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x80\x94 ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = c.git_hash ? CheckGitHash(c.text) : CheckDescription(c.text);
    if (c.msg.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(), c.msg);
    }
  }
}

TEST(NamesTest, QuoteEscapesControlsAndCutsLongValues) {
  EXPECT_EQ(Quote("a\tb"), "\"a\\x09b\"");
  EXPECT_EQ(Quote(std::string(100, 'v')), "\"" + std::string(80, 'v') + "...\"");
}

}  // namespace
}  // namespace qel::server
