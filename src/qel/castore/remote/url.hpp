#pragma once

#include <string>
#include <string_view>

#include "qel/base/core/error.hpp"

namespace qel::castore {

// A parsed absolute or relative URL reference, split into its generic components. The parts are
// kept as they appear in the text (no percent-decoding), so String() gives back the text that was
// parsed, with the scheme in lower case. A plain value.
struct URL {
  std::string Scheme;         // lower case, without ":"; empty for a relative reference
  std::string Host;           // the authority: optional "user@", host and optional ":port"
  bool HasAuthority = false;  // whether "//" followed the scheme (a host may still be empty)
  std::string Path;           // as written, possibly empty
  std::string RawQuery;       // without "?"
  bool HasQuery = false;
  std::string Fragment;  // without "#"
  bool HasFragment = false;

  // The URL as text: scheme ":" "//" authority path "?" query "#" fragment, each part only when
  // present.
  std::string String() const;

  // The reference `ref` resolved against this URL as a base, by the rules for relative
  // references (so with the base path /a/b/ the reference c/d gives /a/b/c/d, and ../x gives
  // /a/x). Fails when `ref` does not parse.
  Result<URL> ResolveReference(std::string_view ref) const;
};

// Parses `text` as a URL reference. Fails, with a reason to show after the text, on a scheme
// that starts with ":" ("missing protocol scheme"), on control characters or spaces ("invalid
// control character in URL" / "invalid character \" \" in host name"), and on a port that is not
// a number ("invalid port \":x\" after host").
Result<URL> ParseURL(std::string_view text);

}  // namespace qel::castore
