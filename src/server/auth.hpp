#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/config.hpp"

namespace qel::server {

// What a request needs: reading (GET, HEAD, queries) or writing (reservations, commits, PUTs).
enum class Access { Read, Write };

enum class Verdict {
  Allowed,
  Unauthenticated,  // no token, or one that is not known: 401
  Forbidden,        // a known token without the needed right: 403
};

// The configured access tokens. Only SHA-256 digests of the tokens are kept, and a presented
// token is compared with every one of them in constant time, so neither the comparison time
// nor a memory dump reveals a token. Immutable after construction; safe from any thread.
class TokenTable {
 public:
  explicit TokenTable(const std::vector<TokenGrant>& grants);

  // False when no token is configured: every request is then allowed.
  bool Enabled() const { return !entries_.empty(); }

  // Judges a request whose Authorization header is `presented` (nullopt when absent). The
  // header value is the bare token, without a scheme word.
  Verdict Check(std::optional<std::string_view> presented, Access need) const;

  struct Judgement {
    Verdict verdict = Verdict::Allowed;
    // Position in the configuration of the token that matched; -1 when none did.
    int token = -1;
  };
  // Check, also telling which configured token the request presented.
  Judgement Judge(std::optional<std::string_view> presented, Access need) const;

 private:
  struct Entry {
    std::array<uint8_t, 32> digest;
    bool read;
    bool write;
  };
  std::vector<Entry> entries_;
};

// Whether a tokenless server answers a request whose Host header is `host`: a loopback name or
// address (127.0.0.0/8, localhost, [::1]), or a name in `allowed` (compared without case), with
// or without a port. Anything else may be a page in a browser that reached the server through a
// name of its own (DNS rebinding).
bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed);

}  // namespace qel::server
