#include "server/names.hpp"

#include <fmt/format.h>

#include <array>

namespace qel::server {
namespace {

constexpr std::array<std::string_view, 4> kBranches = {"prod", "pre", "uat", "dev"};
constexpr std::array<std::string_view, 5> kSystems = {"linux.amd64", "linux.arm64", "darwin.amd64",
                                                      "darwin.arm64", "windows.amd64"};

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string RepoName::Full() const { return fmt::format("{}.{}.{}", domain, business, project); }

bool IsNamePart(std::string_view part) {
  if (part.empty()) {
    return false;
  }
  for (char c : part) {
    if (!IsNameChar(c)) {
      return false;
    }
  }
  return true;
}

Result<RepoName> ParseRepoName(std::string_view name) {
  auto invalid = [&] {
    return Errorf(
        "invalid repository name {}, expected <domain>.<biz>.<project> made of letters, digits, "
        "\"-\" and \"_\"",
        Quote(name));
  };
  size_t first = name.find('.');
  if (first == std::string_view::npos) {
    return invalid();
  }
  size_t second = name.find('.', first + 1);
  if (second == std::string_view::npos) {
    return invalid();
  }
  RepoName out{std::string(name.substr(0, first)),
               std::string(name.substr(first + 1, second - first - 1)),
               std::string(name.substr(second + 1))};
  if (!IsNamePart(out.domain) || !IsNamePart(out.business) || !IsNamePart(out.project)) {
    return invalid();
  }
  return out;
}

Result<void> CheckBranch(std::string_view branch) {
  for (auto b : kBranches) {
    if (branch == b) {
      return {};
    }
  }
  return Errorf("invalid branch {}, expected one of prod, pre, uat, dev", Quote(branch));
}

Result<void> CheckSystem(std::string_view system, bool allow_any) {
  for (auto s : kSystems) {
    if (system == s) {
      return {};
    }
  }
  if (allow_any && system == "any") {
    return {};
  }
  return Errorf(
      "invalid system {}, expected one of linux.amd64, linux.arm64, darwin.amd64, darwin.arm64, "
      "windows.amd64{}",
      Quote(system), allow_any ? ", any" : "");
}

Result<void> CheckVersion(std::string_view version) {
  if (version.empty()) {
    return Fail("version must not be empty");
  }
  if (version.size() > kMaxVersionLength) {
    return Errorf("version {} is longer than {} bytes", Quote(version), kMaxVersionLength);
  }
  for (char c : version) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Errorf("version {} contains control characters", Quote(version));
    }
  }
  return {};
}

bool IsLowerHex(std::string_view text, size_t n) {
  if (text.size() != n) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsVersionIdentifier(std::string_view id) { return IsLowerHex(id, 32); }

std::string Quote(std::string_view text) {
  constexpr size_t kShown = 80;
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += text[i];
    }
  }
  if (text.size() > kShown) {
    out += "...";
  }
  out += '"';
  return out;
}

}  // namespace qel::server
