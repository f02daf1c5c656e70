/*
 * Computes SHA-512/256 through OpenSSL for single buffers, batches and streams. One-shot sums
 * reuse the calling thread's context, while a DigestStream owns its own, so a half-fed stream is
 * not disturbed by sums on the same thread. Both use one shared algorithm object, and an OpenSSL
 * step that reports failure aborts the process instead of returning an error.
 */
#include "qel/castore/chunk/digest.hpp"

#include <openssl/evp.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "qel/castore/chunk/digest_many.hpp"

namespace qel::castore {
namespace {

[[noreturn]] void DigestUnavailable(const char* step) {
  std::fprintf(stderr, "fatal: OpenSSL SHA-512/256 failed in %s\n", step);
  std::abort();
}

// Fetched once: looking the algorithm up by name on every call costs more than hashing a small
// chunk.
const EVP_MD* Sha512_256() {
  // The fetched reference is never released, so the pointer stays valid for every thread until the
  // process ends.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-512/256", nullptr);
    if (fetched == nullptr) {
      DigestUnavailable("EVP_MD_fetch");
    }
    return fetched;
  }();
  return md;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One context per thread, reset for each digest, so hashing needs no allocation and no lock.
EVP_MD_CTX* ThreadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) {
    DigestUnavailable("EVP_MD_CTX_new");
  }
  return ctx.get();
}

}  // namespace

ChunkID SHA512256::Sum(ByteSpan b) const {
  EVP_MD_CTX* ctx = ThreadContext();
  ChunkID id;
  unsigned int len = 0;
  // Initialising first discards the finished state that the thread's previous digest left in the
  // context.
  if (EVP_DigestInit_ex2(ctx, Sha512_256(), nullptr) != 1) {
    DigestUnavailable("EVP_DigestInit_ex2");
  }
  if (EVP_DigestUpdate(ctx, b.data(), b.size()) != 1) {
    DigestUnavailable("EVP_DigestUpdate");
  }
  if (EVP_DigestFinal_ex(ctx, id.bytes.data(), &len) != 1 || len != id.bytes.size()) {
    DigestUnavailable("EVP_DigestFinal_ex");
  }
  return id;
}

void HashAlgorithm::SumMany(std::span<const ByteSpan> inputs, std::span<ChunkID> out) const {
  assert(out.size() == inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    out[i] = Sum(inputs[i]);
  }
}

void SHA512256::SumMany(std::span<const ByteSpan> inputs, std::span<ChunkID> out) const {
  assert(out.size() == inputs.size());
  // Two inputs of 100 bytes give 400 < 600 and take the vector path; a single one gives 400 < 300,
  // which is false, as is 0 < 0 for a batch with no bytes.
  if (digest_many::VectorSupported() && digest_many::VectorPays(inputs)) {
    digest_many::SumManyVector(inputs, out);
  } else {
    // The qualified name bypasses virtual dispatch, which would otherwise re-enter this override
    // forever.
    HashAlgorithm::SumMany(inputs, out);
  }
}

DigestStream::DigestStream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) {
    DigestUnavailable("EVP_MD_CTX_new");
  }
  if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), Sha512_256(), nullptr) != 1) {
    DigestUnavailable("EVP_DigestInit_ex2");
  }
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void DigestStream::Update(ByteSpan b) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b.data(), b.size()) != 1) {
    DigestUnavailable("EVP_DigestUpdate");
  }
}

ChunkID DigestStream::Finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  ChunkID id;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, id.bytes.data(), &len) != 1 || len != id.bytes.size()) {
    DigestUnavailable("EVP_DigestFinal_ex");
  }
  // A finalised context accepts no more data until it is initialised again; doing so here lets the
  // next Update begin a new message.
  if (EVP_DigestInit_ex2(ctx, Sha512_256(), nullptr) != 1) {
    DigestUnavailable("EVP_DigestInit_ex2");
  }
  return id;
}

}  // namespace qel::castore
