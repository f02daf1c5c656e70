#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

// The server's own diagnostic lines on standard error ("qel-server: " + text), beside the access
// log. Standard output carries only the port line. Never pass a token or a request body here.
namespace qel::server {

void WriteDiag(std::string_view line);

template <class... Args>
void Diag(fmt::format_string<Args...> format, Args&&... args) {
  WriteDiag(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qel::server
