/*
 * Filters an extraction's nodes on their way to the inner writer: nothing else passes until the
 * root directory has been created, and reserved names are dropped with success, so the extraction
 * goes on.
 */
#include "qel/castore/fs/version_writer.hpp"

namespace qel::castore {

bool VersionWriter::IsReserved(const std::string& name) const {
  const std::string clean = CleanPath(name);
  // With `reserved_` set to "rec", the names "rec" and "rec/a" match but "record" does not, since
  // the byte after the prefix must be a slash.
  return clean == reserved_ || (clean.size() > reserved_.size() && clean.starts_with(reserved_) &&
                                clean[reserved_.size()] == '/');
}

Result<bool> VersionWriter::Admit(const std::string& name, const char* kind) {
  if (!root_seen_) {
    return Errorf("refusing to extract a version whose root is a {}, not a directory", kind);
  }
  return !IsReserved(name);
}

Result<void> VersionWriter::CreateDir(const NodeDirectory& n) {
  if (!root_seen_) {
    if (CleanPath(n.Name) != ".") {
      return Errorf("refusing to extract a version whose root is not a directory");
    }
    QEL_TRY(inner_.CreateDir(n));
    // Set after the root exists but before the callback runs: Started() stays false when creating
    // the root fails, and is true when only `started_` fails.
    root_seen_ = true;
    return started_ ? started_() : Result<void>();
  }
  if (IsReserved(n.Name)) {
    return {};
  }
  return inner_.CreateDir(n);
}

Result<void> VersionWriter::CreateFile(const NodeFile& n) {
  QEL_TRY_ASSIGN(bool write, Admit(n.Name, "regular file"));
  return write ? inner_.CreateFile(n) : Result<void>();
}

Result<void> VersionWriter::CreateSymlink(const NodeSymlink& n) {
  QEL_TRY_ASSIGN(bool write, Admit(n.Name, "symbolic link"));
  return write ? inner_.CreateSymlink(n) : Result<void>();
}

Result<void> VersionWriter::CreateDevice(const NodeDevice& n) {
  QEL_TRY_ASSIGN(bool write, Admit(n.Name, "device"));
  return write ? inner_.CreateDevice(n) : Result<void>();
}

}  // namespace qel::castore
