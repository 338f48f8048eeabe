#pragma once
#include <filesystem>
#include <string>

namespace corvane::test {

std::string read_file(const std::filesystem::path& path);

// Compares the file byte for byte with tests/fixtures/reports/<name>; with
// CORVANE_UPDATE_GOLDEN=1 in the environment the fixture is rewritten instead.
void expect_golden(const std::filesystem::path& actual, const std::string& name);

}  // namespace corvane::test
