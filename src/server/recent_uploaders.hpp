#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qel::server {

// The connections that uploaded lately, to size a commit round by.
//
// A flush costs about as much for one publication as for several, so rounds of several are
// cheaper per upload, and waiting for publications that never come costs latency. A client
// connection waits for the answer to its upload before it sends the next, so a round can gather
// at most one publication from each connection that is uploading: counting those tells how many
// are worth waiting for. A lone client is never kept waiting.
class RecentUploaders {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection whose last upload is older than this no longer counts.
  static constexpr auto kRecent = std::chrono::milliseconds(20);
  // Connections followed at most; beyond that the one heard from longest ago is forgotten.
  static constexpr size_t kTracked = 64;

  // Notes an upload from `source` (any number that tells connections apart; 0 is not counted).
  void Saw(uint64_t source, Clock::time_point now) {
    if (source == 0) {
      return;
    }
    Slot* oldest = &slots_[0];
    for (Slot& s : slots_) {
      if (s.source == source) {
        s.last = now;
        return;
      }
      if (s.source == 0 || (oldest->source != 0 && s.last < oldest->last)) {
        oldest = &s;
      }
    }
    *oldest = Slot{source, now};
  }

  // How many connections uploaded within kRecent before `now`.
  size_t Count(Clock::time_point now) const {
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [&](const Slot& s) {
      return s.source != 0 && now - s.last <= kRecent;
    }));
  }

  // How many publications a round waits for, given `uploaders` connections uploading: most of
  // them, as the last ones are likely still preparing their upload, and waiting for them would
  // hold everyone else; never more than `most`, never less than one.
  static size_t Target(size_t uploaders, size_t most) {
    return std::clamp<size_t>(uploaders * 3 / 4, 1, std::max<size_t>(most, 1));
  }

 private:
  struct Slot {
    uint64_t source = 0;
    Clock::time_point last{};
  };
  std::array<Slot, kTracked> slots_{};
};

}  // namespace qel::server
