/*
 * Pins the exact text, kind and fields that errors carry, and how a failure travels through the
 * try macros. One test runs a table of ways to build an error, one adds context to an existing
 * error, and the last chains small helpers so that a failure in an inner call surfaces from the
 * outer one. Messages are compared whole, so any change of wording fails here.
 */
#include "qel/base/core/error.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

// The first byte differs from the rest, so a digest printed in the wrong byte order would show.
Digest32 Filled(uint8_t first, uint8_t rest) {
  Digest32 d;
  d.fill(rest);
  d[0] = first;
  return d;
}

TEST(ErrorTest, NamedKindsBuildTheirMessages) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no such object", Error::NoSuchObject("ab/cd.cacnk"), ErrorKind::NoSuchObject,
       "object ab/cd.cacnk missing from store"},
      {"chunk invalid", Error::ChunkInvalid(Filled(0xab, 0x01), Digest32{}),
       ErrorKind::ChunkInvalid,
       "chunk id ab01010101010101010101010101010101010101010101010101010101010101 does not "
       "match its hash 0000000000000000000000000000000000000000000000000000000000000000"},
      {"invalid format", Error::InvalidFormat("bad size"), ErrorKind::InvalidFormat,
       "invalid archive format : bad size"},
      {"interrupted", Error::Interrupted(), ErrorKind::Interrupted, "interrupted"},
      {"other", Error("plain"), ErrorKind::Other, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(ErrorTest, WrapPrefixesMessageAndKeepsKindAndFields) {
  Error e = Error::NoSuchObject("x").Wrap("http://h/index/");
  EXPECT_EQ(e.message(), "http://h/index/: object x missing from store");
  EXPECT_EQ(e.kind(), ErrorKind::NoSuchObject);
  EXPECT_EQ(e.location(), "x");
}

Result<int> Half(int v) {
  if (v % 2 != 0) {
    return Errorf("{} is odd", v);
  }
  return v / 2;
}

Result<int> Quarter(int v) {
  // With 6, the first Half gives 3 and the second fails on it, so the caller's error names 3, not
  // 6.
  QEL_TRY_ASSIGN(int h, Half(v));
  QEL_TRY_ASSIGN(int q, Half(h));
  return q;
}

Result<void> CheckEven(int v) {
  QEL_TRY(Half(v));
  return {};
}

TEST(ErrorTest, TryMacrosPropagateTheFirstError) {
  EXPECT_EQ(Quarter(12).value(), 3);
  EXPECT_EQ(Quarter(6).error().message(), "3 is odd");
  EXPECT_TRUE(CheckEven(4).has_value());
  EXPECT_EQ(CheckEven(5).error().message(), "5 is odd");
}

}  // namespace
}  // namespace qel
