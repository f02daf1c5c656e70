#include "qel/log/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace qel::log {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetupLogger(false, false); }
};

// Standard output is captured into a file here, so colour must never appear even when asked for.
TEST_F(LoggerTest, LevelsPrefixesAndVerboseGate) {
  struct Case {
    const char* name;
    bool verbose;
    bool color;
    std::string want;
  };
  const Case cases[] = {
      {"quiet", false, false, "[E] bad 1\nplain 2\n"},
      {"verbose", true, false, "[V] detail 0\n[E] bad 1\nplain 2\n"},
      {"colour to a non-terminal", true, true, "[V] detail 0\n[E] bad 1\nplain 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupLogger(c.verbose, c.color);
    ::testing::internal::CaptureStdout();
    Verbose("detail {}", 0);
    Error("bad {}", 1);
    Info("plain {}", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
  }
}

}  // namespace
}  // namespace qel::log
