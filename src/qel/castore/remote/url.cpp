/*
 * Splits URL text into components, joins them back, and resolves a relative reference against a
 * base. ParseURL peels the text from both ends: the fragment first, then scheme, query and
 * authority, and whatever remains is the path. ResolveReference parses its argument the same way,
 * picks each component from the reference or the base, and normalizes merged paths with
 * RemoveDotSegments. The Has flags carry the difference between an absent part and an empty one
 * through all three steps, so "x?" keeps its "?".
 */
#include "qel/castore/remote/url.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace qel::castore {

namespace {

bool IsSchemeChar(char c, bool first) {
  // The cast matters: the cctype functions are undefined for negative values, which a plain char
  // may hold for bytes above 0x7f.
  if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
    return true;
  }
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.');
}

// Removes "." and ".." segments from a path as relative references are resolved.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  bool trailing_slash = false;
  size_t pos = absolute ? 1 : 0;
  // The bound is inclusive so that a path ending in "/" yields a last, empty segment: "/a/" gives
  // "a" and "", which join to "/a/" again.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view seg = path.substr(pos, end - pos);
    bool last = end == path.size();
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../x" becomes "/x" and never climbs
      // above the root.
      if (!out.empty()) {
        out.pop_back();
      }
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    pos = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      result += '/';
    }
    result += out[i];
  }
  // A final "." or ".." names a directory, so "/a/b/.." gives "/a/". An empty relative result
  // stays empty, since adding "/" would make it absolute.
  if (trailing_slash && !result.empty() && result.back() != '/') {
    result += '/';
  }
  return result;
}

}  // namespace

std::string URL::String() const {
  std::string s;
  if (!Scheme.empty()) {
    s += Scheme;
    s += ':';
  }
  if (HasAuthority || !Host.empty()) {
    s += "//";
    s += Host;
    // Without this separator a relative path would run into the host and be parsed back as part of
    // it.
    if (!Path.empty() && Path.front() != '/') {
      s += '/';
    }
  }
  s += Path;
  if (HasQuery) {
    s += '?';
    s += RawQuery;
  }
  if (HasFragment) {
    s += '#';
    s += Fragment;
  }
  return s;
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first because it may itself contain ":", "?" or "/", which must not be taken
  // for delimiters.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    u.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (!rest.empty() && rest.front() == ':') {
    return Fail("missing protocol scheme");
  }
  // A scheme is letters first, then letters, digits, "+", "-" or ".", up to the first ":"; a ":"
  // after any other character belongs to a relative path.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // No "//" is required after the colon, so "localhost:8080/x" parses as scheme "localhost" and
    // path "8080/x".
    if (c == ':') {
      u.Scheme = std::string(rest.substr(0, i));
      for (char& ch : u.Scheme) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      rest = rest.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) {
      break;
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.HasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Without an "@", rfind gives npos and adding 1 wraps to 0, which keeps the whole authority.
    std::string_view hostport = authority.substr(authority.rfind('@') + 1);
    for (char c : hostport) {
      if (c == ' ') {
        return Fail("invalid character \" \" in host name");
      }
    }
    // The port is what follows the last ":" outside an IPv6 literal's brackets.
    size_t colon = hostport.rfind(':');
    // In "[::1]" the last colon is at 3, before the bracket at 4, so there is no port; in
    // "[::1]:80" it is at 5. An empty port, as in "host:", passes.
    if (colon != std::string_view::npos &&
        (hostport.find(']') == std::string_view::npos || colon > hostport.find(']'))) {
      std::string_view port = hostport.substr(colon);
      for (char c : port.substr(1)) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
          return Fail("invalid port \"" + std::string(port) + "\" after host");
        }
      }
    }
    u.Host = std::string(authority);
    u.HasAuthority = true;
  }
  u.Path = std::string(rest);
  return u;
}

Result<URL> URL::ResolveReference(std::string_view ref) const {
  QEL_TRY_ASSIGN(URL r, ParseURL(ref));
  URL t;
  if (!r.Scheme.empty()) {
    t = r;
    t.Path = RemoveDotSegments(r.Path);
    return t;
  }
  t.Scheme = Scheme;
  if (r.HasAuthority) {
    t.Host = r.Host;
    t.HasAuthority = true;
    t.Path = RemoveDotSegments(r.Path);
    t.RawQuery = r.RawQuery;
    t.HasQuery = r.HasQuery;
  } else {
    t.Host = Host;
    t.HasAuthority = HasAuthority;
    // An empty reference path keeps the base path untouched, and the base query too unless the
    // reference has its own; a bare "?" therefore clears it.
    if (r.Path.empty()) {
      t.Path = Path;
      t.RawQuery = r.HasQuery ? r.RawQuery : RawQuery;
      t.HasQuery = r.HasQuery || HasQuery;
    } else {
      if (r.Path.front() == '/') {
        t.Path = RemoveDotSegments(r.Path);
      } else {
        std::string merged;
        if ((HasAuthority || !Host.empty()) && Path.empty()) {
          merged = "/" + r.Path;
        } else {
          size_t last = Path.rfind('/');
          // Everything after the base's last "/" is replaced: "/a/b" with "c" gives "/a/c".
          merged = (last == std::string::npos ? std::string() : Path.substr(0, last + 1)) + r.Path;
        }
        t.Path = RemoveDotSegments(merged);
      }
      t.RawQuery = r.RawQuery;
      t.HasQuery = r.HasQuery;
    }
  }
  // The base's fragment is never inherited, even when the reference is empty.
  t.Fragment = r.Fragment;
  t.HasFragment = r.HasFragment;
  return t;
}

}  // namespace qel::castore
