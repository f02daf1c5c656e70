/*
 * Closes node contents and gives a tree reader one slot for a node put back.
 */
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
    // A moved-from optional still holds a value, so the slot is emptied explicitly.
    buffered_.reset();
    return file;
  }
  return reader_.Next();
}

void fsBufReader::Buffer(File file) { buffered_ = std::move(file); }

}  // namespace qel::castore
