#include "server/http.hpp"

#include <algorithm>

namespace qel::server {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const std::string* Find(const HeaderList& list, std::string_view name, bool any_case) {
  for (const auto& [key, value] : list) {
    if (any_case ? SameHeaderName(key, name) : key == name) {
      return &value;
    }
  }
  return nullptr;
}

}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string HttpRequest::Header(std::string_view name) const {
  const std::string* found = Find(headers, name, true);
  return found ? *found : std::string();
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return Find(headers, name, true) != nullptr;
}

std::string HttpRequest::Param(std::string_view key) const {
  const std::string* found = Find(params, key, false);
  return found ? *found : std::string();
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return SameHeaderName(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

void HttpResponse::SetContent(std::string content, std::string_view content_type) {
  body = std::move(content);
  SetHeader("Content-Type", content_type);
}

std::string HttpResponse::Header(std::string_view name) const {
  const std::string* found = Find(headers, name, true);
  return found ? *found : std::string();
}

}  // namespace qel::server
