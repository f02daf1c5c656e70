#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel/castore/chunk/chunk.hpp"
#include "qel/castore/remote/store.hpp"

namespace qel::testing {

// An in-memory chunk store for engine tests. Holds plain bytes by identity (GetChunk verifies
// them like a real store unless skip_verify is set), counts every call, fails on demand and can
// hold the fetch of one chosen chunk until a number of other fetches have completed. Safe for
// concurrent calls.
class FakeStore final : public castore::WriteStore {
 public:
  Result<void> Close() override { return {}; }

  Result<castore::Chunk> GetChunk(const castore::ChunkID& id) override {
    QEL_TRY_ASSIGN(SharedBytes bytes, Fetch(id));
    return castore::NewChunkFromStorage(id, bytes, castore::Converters(), skip_verify_);
  }

  // Leaves the check to the caller, as the HTTP store does, unless LeaveChecksToCaller(false).
  Result<castore::Chunk> GetChunkUnchecked(const castore::ChunkID& id, bool& unchecked) override {
    if (!leave_checks_) {
      unchecked = false;
      return GetChunk(id);
    }
    unchecked = false;
    QEL_TRY_ASSIGN(SharedBytes bytes, Fetch(id));
    unchecked = !skip_verify_;
    return castore::NewChunkFromStorage(id, bytes, castore::Converters(), true);
  }

  Result<bool> HasChunk(const castore::ChunkID& id) override {
    std::function<void()> hook;
    {
      std::scoped_lock lock(mu_);
      ++has_;
      hook = on_has_;
    }
    if (hook) {
      hook();
    }
    std::scoped_lock lock(mu_);
    if (has_error_ && has_fail_left_ != 0) {
      --has_fail_left_;
      return Fail(*has_error_);
    }
    return chunks_.contains(id.String());
  }

  Result<void> StoreChunk(castore::Chunk chunk) override {
    castore::ChunkID id = chunk.ID();
    QEL_TRY_ASSIGN(SharedBytes data, chunk.Data());
    std::scoped_lock lock(mu_);
    ++stores_;
    if (store_error_ && store_fail_left_ != 0) {
      --store_fail_left_;
      return Fail(*store_error_);
    }
    chunks_[id.String()] = data;
    store_order_.push_back(id);
    return {};
  }

  std::string String() const override { return "fake store"; }

  // Set-up, before the store is used.
  void Put(const castore::ChunkID& id, Bytes plain) {
    std::scoped_lock lock(mu_);
    chunks_[id.String()] = SharedBytes(std::move(plain));
  }
  // The next `times` calls fail with e (negative: every call).
  void FailStoreWith(Error e, int times = -1) {
    store_error_ = std::move(e);
    store_fail_left_ = times;
  }
  void FailHasWith(Error e, int times = -1) {
    has_error_ = std::move(e);
    has_fail_left_ = times;
  }
  void FailGetWith(const castore::ChunkID& id, Error e) { get_errors_.emplace(id.String(), e); }
  void SetSkipVerify(bool skip) { skip_verify_ = skip; }
  void LeaveChecksToCaller(bool leave) { leave_checks_ = leave; }
  // GetChunk(id) waits until `others` other fetches have completed.
  void HoldGet(const castore::ChunkID& id, size_t others) {
    held_ = id;
    release_after_ = others;
  }
  // Called (without the store's lock) at the start of every HasChunk / GetChunk.
  void OnHas(std::function<void()> hook) { on_has_ = std::move(hook); }
  void OnGet(std::function<void(const castore::ChunkID&)> hook) { on_get_ = std::move(hook); }

  size_t gets() const {
    std::scoped_lock lock(mu_);
    return gets_;
  }
  size_t has() const {
    std::scoped_lock lock(mu_);
    return has_;
  }
  size_t stores() const {
    std::scoped_lock lock(mu_);
    return stores_;
  }
  size_t size() const {
    std::scoped_lock lock(mu_);
    return chunks_.size();
  }
  std::vector<castore::ChunkID> store_order() const {
    std::scoped_lock lock(mu_);
    return store_order_;
  }
  std::vector<castore::ChunkID> fetch_order() const {
    std::scoped_lock lock(mu_);
    return fetch_order_;
  }

 private:
  // The stored bytes of id, after the hooks, holds and failures set up for fetches.
  Result<SharedBytes> Fetch(const castore::ChunkID& id) {
    std::function<void(const castore::ChunkID&)> hook;
    SharedBytes bytes;
    {
      std::unique_lock lock(mu_);
      ++gets_;
      hook = on_get_;
      if (held_ && *held_ == id) {
        cv_.wait(lock, [&] { return completed_gets_ >= release_after_; });
      }
    }
    if (hook) {
      hook(id);
    }
    std::unique_lock lock(mu_);
    auto finish = [&] {
      ++completed_gets_;
      fetch_order_.push_back(id);
      cv_.notify_all();
    };
    if (auto it = get_errors_.find(id.String()); it != get_errors_.end()) {
      finish();
      return Fail(it->second);
    }
    auto it = chunks_.find(id.String());
    if (it == chunks_.end()) {
      finish();
      return Fail(Error::NoSuchObject(id.String()));
    }
    bytes = it->second;
    finish();
    return bytes;
  }

  // Guards everything below except the set-up fields, which are written before any use.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, SharedBytes> chunks_;
  size_t gets_ = 0;
  size_t has_ = 0;
  size_t stores_ = 0;
  size_t completed_gets_ = 0;
  std::vector<castore::ChunkID> store_order_;
  std::vector<castore::ChunkID> fetch_order_;

  std::optional<Error> store_error_;
  int store_fail_left_ = 0;
  std::optional<Error> has_error_;
  int has_fail_left_ = 0;
  std::unordered_map<std::string, Error> get_errors_;
  bool leave_checks_ = true;
  bool skip_verify_ = false;
  std::optional<castore::ChunkID> held_;
  size_t release_after_ = 0;
  std::function<void()> on_has_;
  std::function<void(const castore::ChunkID&)> on_get_;
};

}  // namespace qel::testing
