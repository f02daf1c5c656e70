#include "server/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace qel::server {
namespace {

std::array<uint8_t, 32> DigestOf(std::string_view token) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
  return out;
}

}  // namespace

TokenTable::TokenTable(const std::vector<TokenGrant>& grants) {
  for (const auto& g : grants) {
    entries_.push_back(Entry{DigestOf(g.token), g.read, g.write});
  }
}

Verdict TokenTable::Check(std::optional<std::string_view> presented, Access need) const {
  if (!Enabled()) {
    return Verdict::Allowed;
  }
  if (!presented || presented->empty()) {
    return Verdict::Unauthenticated;
  }
  // Digests have a fixed length, so the comparison time does not depend on the token's length,
  // and every entry is compared so the time does not tell which one matched.
  auto digest = DigestOf(*presented);
  const Entry* match = nullptr;
  for (const auto& e : entries_) {
    if (CRYPTO_memcmp(e.digest.data(), digest.data(), digest.size()) == 0) {
      match = &e;
    }
  }
  if (match == nullptr) {
    return Verdict::Unauthenticated;
  }
  bool allowed = need == Access::Read ? match->read : match->write;
  return allowed ? Verdict::Allowed : Verdict::Forbidden;
}

}  // namespace qel::server
