/*
 * Checks how times, repositories, versions, manifests and client options are turned into text or
 * looked up, comparing against exact expected values. The table-driven tests label each row
 * through SCOPED_TRACE, so a failure names its case. Times are written in the process's local
 * zone, so tests that print one hold a ScopedTZ while they format. The TZ variable is state shared
 * by the whole process, which is why each guard puts back what it found.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "qel/client/options.hpp"
#include "qel/client/repo.hpp"
#include "qel/client/version.hpp"

namespace qel::client {
namespace {

// Sets the process's time zone for the test's life and restores the previous one afterwards.
class ScopedTZ {
 public:
  // Without tzset the C library could go on using the zone it had already loaded.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) {
      // The text is copied because the pointer from getenv may stop being valid once setenv
      // changes the variable.
      old_ = old;
      had_ = true;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Keeps an unset TZ apart from one set to an empty string, which old_ alone could not tell.
  bool had_ = false;
};

// 2021-03-04T05:06:07Z
constexpr int64_t kT1 = 1614834367;
// 2024-12-31T23:59:59Z: the next day in a zone east of UTC.
constexpr int64_t kT2 = 1735689599;

TEST(TimeTextTest, LocalTimeWithZoneOffset) {
  struct Case {
    const char* tz;
    int64_t t;
    const char* want;
  };
  // St. John's is three and a half hours behind UTC in March, so 05:06:07 becomes 01:36:07. Only
  // zero means "no time" and gives empty text; -1 is a real moment, one second before the epoch.
  const Case cases[] = {
      {"UTC", kT1, "2021-03-04T05:06:07Z"},
      {"UTC", kT2, "2024-12-31T23:59:59Z"},
      {"Asia/Shanghai", kT1, "2021-03-04T13:06:07+08:00"},
      {"Asia/Shanghai", kT2, "2025-01-01T07:59:59+08:00"},
      {"America/St_Johns", kT1, "2021-03-04T01:36:07-03:30"},
      // A zone whose offset is zero in winter is written like UTC.
      {"Europe/London", kT1, "2021-03-04T05:06:07Z"},
      {"UTC", -1, "1969-12-31T23:59:59Z"},
      {"UTC", 0, ""},
      {"Asia/Shanghai", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
    // Built inside the loop, so the earlier zone is back before the next case sets its own.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(TimeText(c.t), c.want);
  }
}

TEST(RepositoryTest, TextForm) {
  ScopedTZ tz("UTC");
  struct Case {
    const char* name;
    Repository repo;
    std::string want;
  };
  // The ID is not part of the text. An empty business stays blank and leaves both dots in "a..c",
  // while an empty git or description is shown as "(none)".
  const Case cases[] = {
      {"full",
       {.ID = 7,
        .Domain = "x",
        .Business = "y",
        .Project = "z",
        .Git = "git@host:x/y.git",
        .Description = "the z binaries",
        .CreatedAt = kT1,
        .UpdatedAt = kT2},
       "name: x.y.z\ndomain: x\nbusiness: y\ngit: git@host:x/y.git\n"
       "created_at: 2021-03-04T05:06:07Z\nupdated_at: 2024-12-31T23:59:59Z\n"
       "description: the z binaries\n"},
      {"empty git, description and times",
       {.Domain = "a", .Business = "", .Project = "c"},
       "name: a..c\ndomain: a\nbusiness: \ngit: (none)\ncreated_at: \nupdated_at: \n"
       "description: (none)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.repo.String(), c.want);
  }
}

TEST(VersionTest, TextForm) {
  struct Case {
    const char* name;
    const char* tz;
    Version v;
    std::string want;
  };
  // An empty git hash or description becomes "(none)", but an empty version, system or time leaves
  // nothing after the colon.
  const Case cases[] = {
      {"full in UTC",
       "UTC",
       {.V = "0.0.1",
        .System = "linux.amd64",
        .GitHash = "0123456789abcdef0123456789abcdef01234567",
        .BuildTime = kT1,
        .CommitTime = kT2,
        .Description = "first"},
       "v: 0.0.1\ngit_hash: 0123456789abcdef0123456789abcdef01234567\nsystem: linux.amd64\n"
       "build_time: 2021-03-04T05:06:07Z\ncommit_time: 2024-12-31T23:59:59Z\n"
       "description: first\n"},
      {"east of UTC",
       "Asia/Shanghai",
       {.V = "2", .System = "darwin.arm64", .GitHash = "h", .BuildTime = kT2, .CommitTime = 0},
       "v: 2\ngit_hash: h\nsystem: darwin.arm64\nbuild_time: 2025-01-01T07:59:59+08:00\n"
       "commit_time: \ndescription: (none)\n"},
      {"empty",
       "UTC",
       {},
       "v: \ngit_hash: (none)\nsystem: \nbuild_time: \ncommit_time: \ndescription: (none)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTZ tz(c.tz);
    EXPECT_EQ(c.v.String(), c.want);
  }
}

TEST(RepositoryVersionTest, OnlyTheExactStatusIsCommitted) {
  struct Case {
    const char* status;
    bool want;
  };
  // The comparison is exact: the spelling with a single "t" matches, and a change of case or a
  // trailing space does not.
  const Case cases[] = {
      {"commited", true},   {"committed", false}, {"Commited", false},
      {"commited ", false}, {"reserved", false},  {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RepositoryVersion rv;
    rv.Status = c.status;
    EXPECT_EQ(rv.IsCommited(), c.want);
  }
}

TEST(RepositoryVersionTest, ToManifestCopiesFieldsAndUsesCreationTimeAsBuildTime) {
  RepositoryVersion rv{.ID = "id-1",
                       .FullName = "x.y.z",
                       .Branch = "uat",
                       .Version = "1.2.3",
                       .System = "linux.arm64",
                       .GitHash = "abc",
                       .Description = "desc",
                       .Status = "commited",
                       .CreatedAt = -5,
                       .UpdatedAt = 99};
  // The ID, status and update time have no counterpart here. The creation time of -5 arrives as
  // the build time unchanged, so negative values are not clamped.
  manifest::Manifest want{.Name = "x.y.z",
                          .Branch = "uat",
                          .Version = "1.2.3",
                          .System = "linux.arm64",
                          .GitHash = "abc",
                          .BuildTime = -5,
                          .Description = "desc"};
  EXPECT_EQ(rv.ToManifest(), want);
}

TEST(ClientOptionsTest, StringsWithDefault) {
  ClientOptions opt = NewClientOptions();
  EXPECT_EQ(opt.GetString("Authorization", "none"), "none");
  opt.AddString("Authorization", "t1");
  opt.AddString("Authorization", "t2");
  // A second value for the same key replaces the first.
  EXPECT_EQ(opt.GetString("Authorization", "none"), "t2");
  opt.AddString("Empty", "");
  // A stored empty string counts as present, so the default is not used.
  EXPECT_EQ(opt.GetString("Empty", "none"), "");
  EXPECT_TRUE(opt.valueInts.empty());
  EXPECT_TRUE(opt.valueBools.empty());
}

}  // namespace
}  // namespace qel::client
