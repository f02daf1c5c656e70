// The scrub: every stored object checked against its name, damaged ones taken out of service,
// and the committed versions that cannot be cloned until a push repairs them named.
#include "server/scrub.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "server/chunk_names.hpp"
#include "server/diag.hpp"
#include "server/service.hpp"
#include "server/verify.hpp"

#include "qel/castore/chunk/digest.hpp"

namespace qel::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kStateBytes = 64 << 10;
constexpr const char* kBranches[] = {"prod", "pre", "uat", "dev"};

// Wall-clock time, because the value is stored and compared after a restart; the steady Clock
// means nothing in another process.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Describe(const VersionRecord& v) {
  return fmt::format("version {}:{}@{} ({})", v.name.Full(), v.version, v.branch, v.system);
}

}  // namespace

// A missing object, text that is not JSON and fields of the wrong type all leave the defaults, so
// the scrub starts from the beginning. Only a failed read is an error.
Result<Service::ScrubState> Service::ReadScrubState() {
  ScrubState state;
  QEL_TRY_ASSIGN(auto bytes, objects_->Read(std::string(kScrubStateObject), kStateBytes));
  if (!bytes) {
    return state;
  }
  Json j = Json::parse(*bytes, nullptr, false);
  if (j.is_object()) {
    if (auto p = j.find("position"); p != j.end() && p->is_string()) {
      state.position = p->get<std::string>();
    }
    if (auto f = j.find("finished_at"); f != j.end() && f->is_number_integer()) {
      state.finished_at = f->get<int64_t>();
    }
  }
  return state;
}

Result<void> Service::SaveScrubState(const ScrubState& state) {
  std::string text = Json{{"position", state.position}, {"finished_at", state.finished_at}}.dump();
  return objects_->Publish(std::string(kScrubStateObject),
                           ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Works in three steps: all chunks, then all indexes, then the committed versions in the database.
// Chunks come first so that damaged ones have been dealt with before check_index asks which chunks
// a version lacks. An error ends the run, and the next one continues from the position last saved.
Result<ScrubSummary> Service::Scrub(const ScrubOptions& options) {
  QEL_TRY_ASSIGN(ScrubState state, ReadScrubState());
  ScrubSummary summary;
  summary.resumed = !state.position.empty();
  if (summary.resumed) {
    options.report(fmt::format("resuming after {}", state.position));
  }
  const auto start = Clock::now();
  uint64_t since_save = 0;
  std::set<std::string> reported;  // versions already named as broken
  // Compares the time the bytes so far should have taken with the time that passed: 50 MB at 10 MB
  // per second are due after 5 s, so after 2 s it waits 3 s. It measures over the whole run, so a
  // slow stretch is made up for later.
  auto pace = [&] {
    if (options.bytes_per_second == 0) {
      return;
    }
    double due = static_cast<double>(summary.bytes) / static_cast<double>(options.bytes_per_second);
    double spent = std::chrono::duration<double>(Clock::now() - start).count();
    if (due > spent) {
      if (options.wait) {
        options.wait(due - spent);
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(due - spent));
      }
    }
  };
  // The set keeps a version from being counted twice, for example when its index is found damaged
  // in the walk and then missing in the last step.
  auto broken = [&](const VersionRecord& v, std::string_view why) {
    if (reported.insert(v.id).second) {
      ++summary.broken_versions;
      options.report(fmt::format("{} cannot be cloned until {}", Describe(v), why));
    }
  };
  auto damaged = [&](std::string_view name, std::string_view why) {
    ++summary.damaged;
    options.report(fmt::format("damaged, taken out of service: {}: {}", name, why));
  };

  auto check_chunk = [&](const std::string& name, uint64_t size) -> Result<void> {
    auto chunk = ParseChunkObjectName(name);
    if (!chunk) {
      return {};  // not a chunk this server stores
    }
    std::string why = "its bytes do not match the checksum kept with them";
    auto checked = objects_->CheckObject(
        name, std::max(size, config_.limits.chunk_body_bytes),
        [&](ByteSpan bytes) -> std::optional<std::string> {
          // A returned text marks the object as damaged, nullopt as good. The reason is also kept
          // in `why`, which outlives the callback; the text it starts with stays when the callback
          // found nothing wrong.
          if (auto ok = VerifyChunk(chunk->id, bytes, config_.limits.chunk_plain_bytes); !ok) {
            why = ok.error().message();
            return why;
          }
          return std::nullopt;
        });
    QEL_TRY(checked);
    if (*checked == ObjectStore::Checked::kDamaged) {
      damaged(name, why);
      if (objects_->Remote()) {
        // A failure here ends the scrub before the position moves past this chunk.
        QEL_TRY(store_->ForgetChunks(chunk->repo, {chunk->hex}));
      }
    }
    return {};
  };

  auto check_index = [&](const std::string& name, uint64_t size) -> Result<void> {
    // Drops "index/", 6 characters; the walk passes only names under that prefix.
    std::string id = name.substr(6);
    if (!IsVersionIdentifier(id)) {
      return {};
    }
    QEL_TRY_ASSIGN(std::optional<VersionRecord> record, store_->FindById(id));
    // An index without a record, or with one not yet committed, is still checked, but no version
    // is reported for it.
    bool committed = record && record->status == kStatusCommitted;
    std::optional<std::string> digest;
    if (committed) {
      QEL_TRY_ASSIGN(digest, store_->IndexDigest(id));
    }
    // Filled by the callback when the index parses, and used below only for an index found intact.
    std::vector<castore::ChunkID> ids;
    std::string why = "its bytes do not match the checksum kept with them";
    auto checked = objects_->CheckObject(
        name, std::max(size, config_.limits.index_body_bytes),
        [&](ByteSpan bytes) -> std::optional<std::string> {
          // The digest an upload noted is compared only once the version is committed: until
          // then a new upload may have noted its digest while the index is still being stored.
          if (digest && !digest->empty()) {
            std::string sum = castore::Digest.Sum(bytes).String();
            if (sum != *digest) {
              why =
                  fmt::format("its SHA-512/256 is {}, not the {} its commit checked", sum, *digest);
              return why;
            }
          }
          auto parsed = IndexChunkIDs(bytes);
          if (!parsed) {
            why = parsed.error().message();
            return why;
          }
          ids = std::move(*parsed);
          return std::nullopt;
        });
    QEL_TRY(checked);
    if (*checked == ObjectStore::Checked::kDamaged) {
      damaged(name, why);
      if (committed) {
        broken(*record, "its index is uploaded again (it was damaged)");
      }
      return {};
    }
    if (*checked == ObjectStore::Checked::kIntact && committed) {
      std::vector<std::string> hex;
      hex.reserve(ids.size());
      for (const auto& c : ids) {
        hex.push_back(c.String());
      }
      // An intact index is not enough for a clone: the chunks it lists must be there as well. This
      // finds versions broken by chunks lost or removed earlier, also by a previous run.
      QEL_TRY_ASSIGN(auto missing, MissingChunks(record->name, hex));
      if (!missing.empty()) {
        broken(*record, fmt::format("a push repairs it: {} of its {} chunks are missing, the "
                                    "first is {}",
                                    missing.size(), ids.size(), missing.front()));
      }
    }
    return {};
  };

  // Tells a requested stop from a real failure, since both leave List as an error.
  bool stopped = false;
  for (std::string_view prefix : {std::string_view("chunks/"), std::string_view("index/")}) {
    auto walked =
        objects_->List(prefix, [&](std::string_view listed, uint64_t size) -> Result<void> {
          std::string name(listed);
          // Relies on names arriving in ascending order. The position itself was already checked,
          // hence "<=". As "chunks/" sorts before "index/", a position such as "index/ab" skips
          // every chunk with the same comparison.
          if (!state.position.empty() && name <= state.position) {
            return {};
          }
          if (options.stopping()) {
            stopped = true;
            return Fail("stopped");
          }
          QEL_TRY(prefix == "chunks/" ? check_chunk(name, size) : check_index(name, size));
          ++summary.objects;
          summary.bytes += size;
          // Moved only after the check succeeded, so an object whose check failed with an error is
          // tried again by the next run.
          state.position = name;
          // Limits what a crash or an error can cost: about 1000 objects are checked again with
          // the default.
          if (++since_save >= options.save_every) {
            since_save = 0;
            QEL_TRY(SaveScrubState(state));
          }
          pace();
          return {};
        });
    // Must come before `walked` is examined, or a requested stop would be returned as an error.
    if (stopped) {
      QEL_TRY(SaveScrubState(state));
      options.report(fmt::format("stopped after {} objects ({} bytes), to resume after {}",
                                 summary.objects, summary.bytes, state.position));
      return summary;
    }
    QEL_TRY(walked);
  }

  // Committed versions whose index is not stored at all (taken out of service before, or lost).
  for (uint64_t offset = 0;;) {
    // The walk sees only objects that exist, so an index that is absent can be found only from the
    // database side.
    QEL_TRY_ASSIGN(auto repos, store_->ListRepos(RepoQuery{"", "", "", 1000, offset}));
    for (const Repository& repo : repos.items) {
      for (const char* branch : kBranches) {
        for (uint64_t at = 0;;) {
          VersionQuery query{repo.name, branch, "", true, 1000, at};
          QEL_TRY_ASSIGN(auto versions, store_->ListVersions(query));
          for (const VersionRecord& v : versions.items) {
            if (options.stopping()) {
              // `finished` stays false and the closing state is not written, so the next scrub
              // continues from the position last saved and comes to this step again.
              return summary;
            }
            QEL_TRY_ASSIGN(bool present, objects_->Exists(IndexObjectName(v.id)));
            if (!present) {
              broken(v, "its index is uploaded again (it is missing)");
            }
          }
          if (!versions.has_next) {
            break;
          }
          // Advances by the number of items received, which also holds if a page has fewer than
          // the 1000 asked for.
          at += versions.items.size();
        }
      }
    }
    if (!repos.has_next) {
      break;
    }
    offset += repos.items.size();
  }
  summary.finished = true;
  // The empty position makes the next scrub start from the beginning; the time lets ScrubRunner
  // work out its schedule after a restart.
  QEL_TRY(SaveScrubState(ScrubState{"", UnixNow()}));
  options.report(fmt::format(
      "checked {} objects ({} bytes){}: {} damaged, {} committed versions cannot be cloned",
      summary.objects, summary.bytes, summary.resumed ? " since resuming" : "", summary.damaged,
      summary.broken_versions));
  return summary;
}

ScrubRunner::ScrubRunner(Service& service, std::chrono::seconds every, uint64_t bytes_per_second)
    : service_(service), every_(every), bytes_per_second_(bytes_per_second) {
  thread_ = std::thread([this] { Run(); });
}

// The flag is set under the lock so that Run cannot miss it between testing and falling asleep.
// The lock is released before the join because Run needs it to end. The notification wakes both
// the wait for the schedule and the pause between objects; a check in progress is completed first.
ScrubRunner::~ScrubRunner() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool ScrubRunner::RequestNow() {
  std::scoped_lock lock(mu_);
  // requested_ covers the time until the thread wakes and sets running_, so two quick calls start
  // one scrub and the second returns false.
  if (running_ || requested_) {
    return false;
  }
  requested_ = true;
  cv_.notify_all();
  return true;
}

bool ScrubRunner::Running() const {
  std::scoped_lock lock(mu_);
  return running_ || requested_;
}

void ScrubRunner::Run() {
  // When the first scheduled scrub is due: an unfinished one resumes a minute after the start,
  // else one interval after the last one finished (or after the start, when none ever did).
  // Without a schedule, only requests start one.
  std::optional<Clock::time_point> due;
  if (every_.count() > 0) {
    auto state = service_.ReadScrubState();
    if (!state) {
      Diag("scrub: {}", state.error().message());
    }
    due = Clock::now() + every_;
    if (state && !state->position.empty()) {
      due = Clock::now() + std::chrono::minutes(1);
    } else if (state && state->finished_at > 0) {
      // With an interval of 24 hours, a scrub that finished 5 hours ago makes the next due in 19
      // hours, and one from 30 hours ago makes it due at once. A finishing time in the future,
      // after the clock was set back, counts as just now.
      auto since = std::chrono::seconds(std::max<int64_t>(0, UnixNow() - state->finished_at));
      due = Clock::now() + (since >= every_ ? std::chrono::seconds(0) : every_ - since);
    }
  }
  std::unique_lock lock(mu_);
  for (;;) {
    auto woken = [&] { return stopping_ || requested_; };
    if (due) {
      cv_.wait_until(lock, *due, woken);
    } else {
      cv_.wait(lock, woken);
    }
    if (stopping_) {
      return;
    }
    // Nothing is due yet, so wait again; a request goes ahead whatever the schedule says.
    if (!requested_ && (!due || Clock::now() < *due)) {
      continue;
    }
    // Both flags change under one lock, so RequestNow and Running see no moment in which the scrub
    // is neither requested nor running.
    requested_ = false;
    running_ = true;
    // The scrub runs unlocked: its callbacks below take mu_ themselves and would deadlock, and
    // RequestNow, Running and the destructor would be blocked for its whole length.
    lock.unlock();
    ScrubOptions options;
    options.bytes_per_second = bytes_per_second_;
    options.stopping = [this] {
      std::scoped_lock l(mu_);
      return stopping_;
    };
    options.wait = [this](double seconds) {
      std::unique_lock l(mu_);
      // Returns early when the destructor sets stopping_, so even a long pause does not delay the
      // shutdown.
      cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return stopping_; });
    };
    options.report = [](std::string_view line) { Diag("scrub: {}", line); };
    // A failure is only logged; the thread lives on and tries again at the next interval or
    // request.
    if (auto done = service_.Scrub(options); !done) {
      Diag("scrub failed: {}", done.error().message());
    }
    lock.lock();
    running_ = false;
    if (every_.count() > 0) {
      // Counted from the end of the run, so long scrubs do not overlap or pile up; a requested or
      // failed run also moves the schedule.
      due = Clock::now() + every_;
    }
  }
}

}  // namespace qel::server
