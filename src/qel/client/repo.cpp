/*
 * Renders a repository record as labelled text lines, with placeholders for empty texts and times
 * in the process's local zone.
 */
#include "qel/client/repo.hpp"

#include <fmt/format.h>

#include <ctime>

namespace qel::client {
std::string OrNone(const std::string& s) { return s.empty() ? std::string("(none)") : s; }

std::string TimeText(int64_t unix_seconds) {
  // Zero stands for an unset time and gives an empty text, not a date in 1970.
  if (unix_seconds == 0) {
    return {};
  }
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) {
    // Beyond what the C library can represent (years past 2^31): still show the instant.
    return fmt::format("@{}", unix_seconds);
  }
  // tm_year counts from 1900; widening it first keeps the addition from overflowing int for far
  // years.
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                                static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    return out + "Z";
  }
  // The sign is split off before dividing, so -12600 seconds gives 210 minutes and "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string Repository::Name() const { return Domain + "." + Business + "." + Project; }

std::string Repository::String() const {
  return fmt::format(
      "name: {}\ndomain: {}\nbusiness: {}\ngit: {}\ncreated_at: {}\nupdated_at: {}\n"
      "description: {}\n",
      Name(), Domain, Business, OrNone(Git), TimeText(CreatedAt), TimeText(UpdatedAt),
      OrNone(Description));
}

}  // namespace qel::client
