/*
 * Drives the URL type through tables: text goes into ParseURL, and the parts, the printed form,
 * the error message or the result of ResolveReference are compared with fixed strings. A parse
 * yields either a value or an error, so has_value is asserted before the code looks inside.
 * SCOPED_TRACE names the row in a failure.
 */
#include "qel/castore/remote/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::castore {
namespace {

TEST(URLTest, ParsesAndPrintsBack) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* want_string;
  };
  const Case cases[] = {
      {"http://h:80/a/b?q=1#f", "http", "h:80", "/a/b", "http://h:80/a/b?q=1#f"},
      {"HTTPS://Host/x", "https", "Host", "/x", "https://Host/x"},
      {"http://h", "http", "h", "", "http://h"},
      {"http://user@[::1]:8080/", "http", "user@[::1]:8080", "/", "http://user@[::1]:8080/"},
      {"abcd/ef.cacnk", "", "", "abcd/ef.cacnk", "abcd/ef.cacnk"},
      {"localhost:8080", "localhost", "", "8080", "localhost:8080"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->String(), c.want_string);
  }
}

TEST(URLTest, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {":foo", "missing protocol scheme"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://h:8x/", "invalid port \":8x\" after host"},
      {"http://h/\x01", "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(URLTest, ResolvesReferencesAgainstABase) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  // A relative reference replaces what follows the last slash of the base path: /a/b with c gives
  // /a/c, while /a/b/ with ../c first drops b. The base query is not carried over.
  const Case cases[] = {
      {"http://h/chunk/x/", "abcd/ef.cacnk", "http://h/chunk/x/abcd/ef.cacnk"},
      {"http://h/", "v1", "http://h/v1"},
      {"http://h", "v1", "http://h/v1"},
      {"http://h/a/b", "c", "http://h/a/c"},
      {"http://h/a/b/", "../c", "http://h/a/c"},
      {"http://h/a/b/", "./c/./d", "http://h/a/b/c/d"},
      {"http://h/a/b/?q", "c?r", "http://h/a/b/c?r"},
      {"http://h/a/", "/root", "http://h/root"},
      {"http://h/a/", "//other/p", "http://other/p"},
      {"http://h/a/", "https://o/p", "https://o/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto base = ParseURL(c.base);
    ASSERT_TRUE(base.has_value());
    auto r = base->ResolveReference(c.ref);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->String(), c.want);
  }
}

}  // namespace
}  // namespace qel::castore
