#include "qel/castore/fs/filesystem.hpp"

#include <utility>

namespace qel::castore {

Result<void> File::Close() {
  if (!Data) {
    return {};
  }
  auto result = Data->Close();
  Data.reset();
  return result;
}

Result<std::optional<File>> fsBufReader::Next() {
  if (buffered_) {
    std::optional<File> file = std::move(buffered_);
    buffered_.reset();
    return file;
  }
  return reader_.Next();
}

void fsBufReader::Buffer(File file) { buffered_ = std::move(file); }

std::string BaseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty()) {
    return "/";
  }
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty()) {
    return CleanPath(b);
  }
  if (b.empty()) {
    return CleanPath(a);
  }
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

}  // namespace qel::castore
