/*
 * Decides whether a request may proceed, by its token and by the host it names. TokenTable stores
 * SHA-256 digests in place of the tokens; Judge hashes the presented token, finds its entry and
 * weighs that entry's rights against the access needed, and Check returns the verdict alone.
 * HostAllowed is independent of the table: it splits off the port, then accepts loopback names and
 * listed hosts.
 */
#include "server/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "server/http.hpp"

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
  return Judge(presented, need).verdict;
}

// The index beside the verdict is the matching entry's position in the grants, or -1 when no entry
// was matched. A known token without the needed right is Forbidden and keeps its index.
TokenTable::Judgement TokenTable::Judge(std::optional<std::string_view> presented,
                                        Access need) const {
  if (!Enabled()) {
    return {Verdict::Allowed, -1};
  }
  if (!presented || presented->empty()) {
    return {Verdict::Unauthenticated, -1};
  }
  // Digests have a fixed length, so the comparison time does not depend on the token's length,
  // and every entry is compared so the time does not tell which one matched.
  auto digest = DigestOf(*presented);
  // With no early exit, a token granted twice ends on its later entry, and only that entry's
  // rights count.
  int match = -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (CRYPTO_memcmp(entries_[i].digest.data(), digest.data(), digest.size()) == 0) {
      match = static_cast<int>(i);
    }
  }
  if (match < 0) {
    return {Verdict::Unauthenticated, -1};
  }
  const Entry& e = entries_[static_cast<size_t>(match)];
  // The two rights are independent: a grant with write but not read is refused a read.
  bool allowed = need == Access::Read ? e.read : e.write;
  return {allowed ? Verdict::Allowed : Verdict::Forbidden, match};
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return false;
      }
      port = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // "name:8080" splits into "name" and "8080". An unbracketed "::1" leaves ":" as the name and
    // is refused below.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (name.find(':') != std::string_view::npos) {
      return false;  // an IPv6 address must be in brackets
    }
  }
  // Without brackets, a host longer than its name had a colon, so "name:" is refused for its empty
  // port. Brackets alone also make the host longer, hence the exemption.
  if (name.empty() || (host.size() > name.size() && port.empty() && !host.starts_with('['))) {
    return false;
  }
  for (char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  std::string lower;
  for (char c : name) {
    lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (ListenAddress{lower, 0}.IsLoopback()) {
    return true;
  }
  for (const auto& a : allowed) {
    // Each entry is compared with the name alone and with the whole host, so an entry can be
    // written without a port or with one.
    if (SameHeaderName(a, lower) || SameHeaderName(a, host)) {
      return true;
    }
  }
  return false;
}

}  // namespace qel::server
