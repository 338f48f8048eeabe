/*
 * Compares a byte string embedded in the program with its fixture file, read in binary mode so
 * that \r\n and other bytes stay as they are.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "data/test_embedded.hpp"

namespace {

TEST(EmbeddedData, BytesAreExact) {
  std::ifstream in(CORVANE_FIXTURES_DIR "/embed_sample.bin", std::ios::binary);
  const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened also reads as empty and is caught here.
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(corvane::data::embed_sample_bin, on_disk);
  EXPECT_EQ(corvane::data::embed_sample_bin.substr(0, 10), "line one\r\n");
}

}  // namespace
