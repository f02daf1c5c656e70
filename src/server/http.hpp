#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/core/io.hpp"

// The request and reply of one HTTP exchange as the route handlers see them, independent of the
// library that carries them over the network.
namespace qel::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True when the two header names are equal ignoring ASCII case.
bool SameHeaderName(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;
  // The path with percent-escapes decoded, without the query.
  std::string path;
  HeaderList headers;
  // The query arguments, decoded ("+" is a blank).
  HeaderList params;
  std::string body;
  // Tells the connection the request came on apart from the others open at the same time; 0
  // when unknown.
  uint64_t connection = 0;
  // The client's IP address as text ("127.0.0.1", "::1"); empty when unknown.
  std::string peer;

  // The value of the first header named `name` (any case); "" when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The value of the first query argument `key`; "" when there is none.
  std::string Param(std::string_view key) const;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  HeaderList headers;
  // When valid, the body is instead the `file_size` bytes of this file from `file_offset`: the
  // front has the kernel copy them from the file to the socket, and closes the file after.
  UniqueFd file;
  uint64_t file_offset = 0;
  uint64_t file_size = 0;

  // Replaces any header of that name.
  void SetHeader(std::string_view name, std::string_view value);
  void SetContent(std::string content, std::string_view content_type);
  std::string Header(std::string_view name) const;
};

}  // namespace qel::server
