#include "qel/castore/chunk/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qel/castore/chunk/chunk_id.hpp"

namespace qel::castore {
namespace {

ByteSpan AsBytes(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(DigestTest, SHA512256KnownAnswers) {
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"abc", "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
      {"empty", "", "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
      {"two blocks",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"},
  };
  EXPECT_EQ(Digest.Algorithm(), DigestAlgorithm::SHA512_256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Digest.Sum(AsBytes(c.input)).String(), c.want);
  }
}

TEST(DigestTest, ConcurrentSumsDoNotInterfere) {
  // Each thread hashes its own inputs many times with its own context; a shared context would
  // mix the inputs of different threads.
  constexpr int kThreads = 4;
  std::vector<std::string> inputs;
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(std::string(1000 + 37 * static_cast<size_t>(t), static_cast<char>('a' + t)));
    want.push_back(Digest.Sum(AsBytes(inputs.back())).String());
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (Digest.Sum(AsBytes(inputs[static_cast<size_t>(t)])).String() !=
            want[static_cast<size_t>(t)]) {
          ++mismatches[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(ChunkIDTest, FromSliceAcceptsExactly32Bytes) {
  struct Case {
    size_t size;
    bool ok;
  };
  const Case cases[] = {{0, false}, {31, false}, {32, true}, {33, false}, {64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes b(c.size);
    for (size_t i = 0; i < b.size(); ++i) {
      b[i] = static_cast<uint8_t>(i * 8 + 1);
    }
    auto id = ChunkIDFromSlice(b);
    if (c.ok) {
      ASSERT_TRUE(id.has_value());
      EXPECT_TRUE(std::equal(b.begin(), b.end(), id->bytes.begin()));
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message(), "chunk id string not of right size");
    }
  }
}

TEST(ChunkIDTest, StringIsLowerCaseHexFirstByteFirst) {
  ChunkID id;
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    id.bytes[i] = static_cast<uint8_t>(0xf0 + i);
  }
  EXPECT_EQ(id.String(), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(ChunkID{}.String(), std::string(64, '0'));
}

}  // namespace
}  // namespace qel::castore
