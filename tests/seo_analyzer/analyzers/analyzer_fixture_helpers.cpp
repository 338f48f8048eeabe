/*
 * Reads fixtures through the shared test helper and compares a text with its golden file, or
 * rewrites that file when the update variable is set.
 */
#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"

#include <cstdlib>
#include <fstream>

namespace corvane::seo_analyzer::analyzers::fixtures {

namespace {
std::string fixture_path(std::string_view name) {
  return std::string(CORVANE_FIXTURES_DIR) + "/analyzers/" + std::string(name);
}
}  // namespace

std::string read_fixture(std::string_view name) { return test::read_fixture("analyzers/" + std::string(name)); }

void expect_golden(std::string_view name, const std::string& text) {
  // The variable's presence decides, so even a value of 0 rewrites the file and compares nothing.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(fixture_path(name), std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(read_fixture(name), text) << "golden file " << name;
}

}  // namespace corvane::seo_analyzer::analyzers::fixtures
