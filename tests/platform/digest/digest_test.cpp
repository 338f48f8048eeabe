/*
 * Checks SHA-1 and SHA-256 against known vectors, in hex and raw form, then on many threads at
 * once and through a Hasher fed in pieces. kVectors serves several tests, and the Hasher test
 * picks entries by position, so reordering the table breaks it: 0 is the empty input, 1 is "abc",
 * 3 is the million letters.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/digest.hpp"

namespace corvane::platform {
namespace {

// FIPS 180-2 / RFC 3174 / RFC 6234 test vectors.
struct Vector {
  const char* name;
  std::string input;
  const char* sha1;
  const char* sha256;
};

const Vector kVectors[] = {
    {"std_empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"std_abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"std_two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"std_million_a", std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, KnownVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(sha1_hex(v.input), v.sha1);
    EXPECT_EQ(sha256_hex(v.input), v.sha256);
    EXPECT_EQ(to_hex(sha1(v.input)), v.sha1);
    EXPECT_EQ(to_hex(sha256(v.input)), v.sha256);
  }
  const auto raw = sha256("abc");
  // The first and last bytes of the "abc" digest, ba and ad in the table.
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

// Each thread keeps one context that every one-shot digest sets up again: threads digesting
// at once, each switching algorithms and sizes from one call to the next, never see another
// call's state.
TEST(Digest, OneShotDigestsOnManyThreadsAtOnceStayExact) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // The threads only count mismatches; the one assertion follows after they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < std::size(kVectors); ++i) {
          // Threads start at different vectors: with four entries, thread 1 in round 2 goes
          // through 3, 0, 1, 2.
          const Vector& v = kVectors[(i + static_cast<std::size_t>(t + round)) % std::size(kVectors)];
          if (v.input.size() > 1000 && round % 8 != 0) continue;  // the million bytes now and then
          if (sha1_hex(v.input) != v.sha1) wrong.fetch_add(1);
          if (to_hex(sha256(v.input)) != v.sha256) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Digest, EmbeddedNulAndHighBytesCount) {
  // The explicit length keeps the NUL and the "b"; without it the string would end after "a".
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(sha1_hex(with_nul), sha1_hex("a"));
  EXPECT_EQ(sha1_hex(with_nul).size(), 40u);
  // 0x00 and 0x0f show that leading zeros are kept.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa0ff");
}

TEST(Digest, HasherInPiecesEqualsOneShotAndRestarts) {
  const std::string text = std::string(1'000'000, 'a');
  Hasher h(DigestAlgorithm::sha256);
  // 65,537 is one more than a multiple of the 64-byte block, so later pieces start inside a block.
  // The million bytes take 15 full pieces and a last one of 16,945, which substr cuts to fit.
  for (std::size_t i = 0; i < text.size(); i += 65'537) h.update(std::string_view(text).substr(i, 65'537));
  EXPECT_EQ(h.finish_hex(), kVectors[3].sha256);
  // Finished: the next use starts a fresh digest.
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.finish_hex(), kVectors[1].sha256);
  // Finishing again with no update in between gives the digest of empty input.
  EXPECT_EQ(h.finish_hex(), kVectors[0].sha256);

  Hasher s1(DigestAlgorithm::sha1);
  s1.update("abc");
  // The bytes already taken in move along with the hasher.
  Hasher moved = std::move(s1);
  const auto raw = moved.finish_raw();
  EXPECT_EQ(raw.size(), 20u);
  EXPECT_EQ(to_hex(raw.data(), raw.size()), kVectors[1].sha1);
}

}  // namespace
}  // namespace corvane::platform
