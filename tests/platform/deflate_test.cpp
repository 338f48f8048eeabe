#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/analyzer_test_support.hpp"
#include "platform/deflate.hpp"

namespace corvane::platform {
namespace {

// The stream a compressor made for the call alone gives.
std::string fresh_stream(std::string_view bytes) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return "<init failed>";
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<deflate failed>";
}

// Texts that repeat a few words, as the stored summaries do, with random choices.
std::string wordy_text(test::Xorshift& rnd, std::size_t size) {
  static const std::string_view kWords[] = {"missing", "description", "\"key\":", "https://127.0.0.1/p/", "title",
                                            "h1", "{\"message\":\"", "alt", "0123", "\x01\x02\xff"};
  std::string out;
  while (out.size() < size) out += kWords[rnd() % std::size(kWords)];
  out.resize(size);
  return out;
}

std::string random_bytes(test::Xorshift& rnd, std::size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rnd());
  return out;
}

// A kept compressor serves call after call: what one call leaves in it (a window filled
// past its size, long match chains, stored blocks of random bytes) never shows in the
// next stream, which is the one a compressor of its own would give.
TEST(Deflate, EachCallGivesTheStreamOfAFreshCompressor) {
  test::Xorshift rnd(61);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "a"},
      {"short text", "status 200, no title"},
      {"one byte repeated past the window", std::string(100'000, 'x')},
      {"empty after a long run", ""},
      {"wordy summary", wordy_text(rnd, 7'000)},
      {"random bytes past the window", random_bytes(rnd, 300'000)},
      {"short text after random bytes", "status 200, no title"},
      {"wordy text past the window", wordy_text(rnd, 200'000)},
      {"random bytes", random_bytes(rnd, 5'000)},
      {"wordy summary again", wordy_text(rnd, 7'000)},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string made = deflate_bytes(c.bytes);
      EXPECT_EQ(made, fresh_stream(c.bytes));
      std::string back;
      ASSERT_TRUE(inflate_bytes(made, c.bytes.size(), back));
      EXPECT_EQ(back, c.bytes);
      std::string appended = "head";
      append_deflated(appended, c.bytes);
      EXPECT_EQ(appended, "head" + made);
    }
  }
}

// More threads than compressors are kept: the kept ones pass from thread to thread, the
// others are made for the call.
TEST(Deflate, ThreadsCompressSideBySide) {
  std::vector<std::string> inputs;
  test::Xorshift rnd(7);
  for (int i = 0; i < 24; ++i) inputs.push_back(i % 3 == 0 ? random_bytes(rnd, 40'000) : wordy_text(rnd, 3'000 + 997 * i));
  std::vector<std::string> expected;
  for (const auto& in : inputs) expected.push_back(fresh_stream(in));
  std::vector<std::vector<std::string>> made(12);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < made.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int pass = 0; pass < 5; ++pass)
        for (std::size_t i = t; i < inputs.size(); i += 2) made[t].push_back(deflate_bytes(inputs[i]));
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < made.size(); ++t) {
    std::size_t k = 0;
    for (int pass = 0; pass < 5; ++pass)
      for (std::size_t i = t; i < inputs.size(); i += 2, ++k) {
        SCOPED_TRACE("thread " + std::to_string(t) + " input " + std::to_string(i));
        EXPECT_EQ(made[t][k], expected[i]);
      }
  }
}

}  // namespace
}  // namespace corvane::platform
