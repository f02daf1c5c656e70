#pragma once

#include <cstdint>
#include <string>

// The catalogue entry of a repository, as the metadata service describes it.
namespace qel::client {

struct Repository {
  uint64_t ID = 0;            // "id": the service's number for the repository
  std::string Domain{};       // "domain": first part of the name
  std::string Business{};     // "business": second part
  std::string Project{};      // "project": third part
  std::string Git{};          // "git": source repository the binaries come from
  std::string Description{};  // "description"
  int64_t CreatedAt = 0;      // "created_at": seconds since the Unix epoch
  int64_t UpdatedAt = 0;      // "updated_at": seconds since the Unix epoch

  friend bool operator==(const Repository&, const Repository&) = default;

  // Domain + "." + Business + "." + Project.
  std::string Name() const;

  // Seven lines, each ended by a line break: "name: ", "domain: ", "business: ", "git: " (or
  // "(none)"), "created_at: ", "updated_at: " (times as TimeText) and "description: " (or
  // "(none)").
  std::string String() const;
};

// A time of the records' text forms: nothing for 0, otherwise RFC 3339 to whole seconds in the
// local time zone, with the offset written "+hh:mm"/"-hh:mm", or "Z" when it is zero. The zone
// is the process's (TZ, else the system's), read on first use.
std::string TimeText(int64_t unix_seconds);

// `s`, or "(none)" when it is empty: how the records' text forms show an unset field.
std::string OrNone(const std::string& s);

}  // namespace qel::client
