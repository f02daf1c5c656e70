#pragma once

#include <span>

#include "qel/base/core/bytes.hpp"
#include "qel/castore/chunk/chunk_id.hpp"

namespace qel::castore {

// The digest algorithms a HashAlgorithm can be.
enum class DigestAlgorithm {
  SHA512_256,  // SHA-512/256 (FIPS 180-4): 32-byte digests
};

// A digest over byte ranges. Implementations hold no mutable shared state: Sum may be called
// from any number of threads at once.
class HashAlgorithm {
 public:
  virtual ~HashAlgorithm() = default;
  // Which digest this is; index readers check it against the index's feature flags.
  virtual DigestAlgorithm Algorithm() const = 0;
  // The 32-byte digest of b.
  virtual ChunkID Sum(ByteSpan b) const = 0;
  // out[i] = Sum(inputs[i]) for every i; the caller guarantees out.size() == inputs.size().
  // Inputs may overlap. This one calls Sum for each input; implementations that can hash
  // several inputs faster together override it.
  virtual void SumMany(std::span<const ByteSpan> inputs, std::span<ChunkID> out) const;
};

// SHA-512/256, computed by OpenSSL with one reusable context per thread.
class SHA512256 final : public HashAlgorithm {
 public:
  DigestAlgorithm Algorithm() const override { return DigestAlgorithm::SHA512_256; }
  // Never fails on a working OpenSSL; if the library cannot provide SHA-512/256 at all the
  // process stops with a message on standard error, since no identity could ever be computed.
  ChunkID Sum(ByteSpan b) const override;
  // Hashes eight inputs side by side in the vector unit where the processor has AVX-512, which
  // per byte is several times faster than one by one. A batch where one input holds most of the
  // bytes (a batch of one, say) and other processors go through Sum. Allocates nothing for
  // batches of up to a few dozen inputs.
  void SumMany(std::span<const ByteSpan> inputs, std::span<ChunkID> out) const override;
};

// SHA-512/256 over bytes that arrive in pieces. Used by one thread at a time.
class DigestStream {
 public:
  DigestStream();
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;

  void Update(ByteSpan b);
  // The digest of everything given so far; the stream starts over empty.
  ChunkID Finish();

 private:
  void* ctx_;
};

// The program-wide digest: chunk identities are always SHA-512/256.
inline const SHA512256 Digest{};

}  // namespace qel::castore
