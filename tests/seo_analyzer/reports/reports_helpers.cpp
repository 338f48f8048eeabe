/*
 * Reads whole files in binary mode and checks a produced report against its stored golden copy.
 * The produced file must exist in either mode. With the update variable set to exactly "1" its
 * bytes replace the golden file and nothing is compared; otherwise a missing golden file fails the
 * check. read_file gives an empty string for a file it cannot open, which is why existence is
 * asserted first.
 */
#include "seo_analyzer/reports/reports_helpers.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace corvane::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void expect_golden(const std::filesystem::path& actual, const std::string& name) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(std::filesystem::is_regular_file(actual)) << actual;
  const auto golden = std::filesystem::path(CORVANE_FIXTURES_DIR) / "reports" / name;
  const std::string text = read_file(actual);
  const char* update = std::getenv("CORVANE_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << text;
    return;
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(golden)) << "missing golden file " << golden;
  EXPECT_EQ(text, read_file(golden));
}

}  // namespace corvane::test
