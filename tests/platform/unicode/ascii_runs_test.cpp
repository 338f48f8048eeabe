// Runs of ASCII word bytes found eight bytes at a time: the same lengths as a byte loop for
// every byte value, at every place of an eight-byte block and across blocks.
#include <string>

#include <gtest/gtest.h>

#include "platform/ascii_runs.hpp"

namespace corvane::platform {
namespace {

bool letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool word_byte(unsigned char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }
bool plain(unsigned char c) { return c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D); }

template <typename Keep>
std::size_t byte_loop(const std::string& s, Keep keep) {
  std::size_t i = 0;
  while (i < s.size() && keep(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

TEST(AsciiRuns, EveryByteAtEveryPlace) {
  for (int stop = 0; stop < 256; ++stop) {
    for (std::size_t at = 0; at < 20; ++at) {
      // Word bytes of every kind before the byte tried, some after it.
      std::string s;
      for (std::size_t k = 0; k < at; ++k) s += "aZz0_-9A"[k % 8];
      s += static_cast<char>(stop);
      s += "abc";
      SCOPED_TRACE(testing::Message() << "byte " << stop << " at " << at);
      EXPECT_EQ(ascii_letter_run(s.data(), s.size()), byte_loop(s, letter));
      EXPECT_EQ(ascii_word_run(s.data(), s.size()), byte_loop(s, word_byte));
      EXPECT_EQ(ascii_plain_run(s.data(), s.size()), byte_loop(s, plain));
      // The run cut short by the end of the text, inside and at the end of a block.
      EXPECT_EQ(ascii_word_run(s.data(), at), at);
    }
  }
  EXPECT_EQ(ascii_letter_run("", 0), 0u);
  const std::string letters(40, 'q');
  EXPECT_EQ(ascii_letter_run(letters.data(), letters.size()), 40u);
}

}  // namespace
}  // namespace corvane::platform
