#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "seo_analyzer/analyzers/file_guard.hpp"
#include "seo_analyzer/analyzers/lookup_sets.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

TEST(LookupSets, ComparisonsAreExactAndCaseSensitive) {
  EXPECT_TRUE(has_prefix_in(kSriHashPrefixes, "sha384-abc"));
  EXPECT_FALSE(has_prefix_in(kSriHashPrefixes, "SHA384-abc"));
  EXPECT_FALSE(has_prefix_in(kSriHashPrefixes, " sha384-abc"));
  EXPECT_TRUE(is_member(kSensitiveFieldNames, "token"));
  EXPECT_TRUE(is_member(kSensitiveFieldNames, "cvv"));
  EXPECT_FALSE(is_member(kSensitiveFieldNames, "Token"));
  EXPECT_FALSE(is_member(kSensitiveFieldNames, "csrf_token"));
  EXPECT_TRUE(is_member(kDeprecatedSchemaTerms, "map"));
  EXPECT_FALSE(is_member(kDeprecatedSchemaTerms, "Map"));
  EXPECT_TRUE(contains_any_of(kAboveFoldHints, "/js/hero-slider.js"));
  EXPECT_FALSE(contains_any_of(kAboveFoldHints, "/js/Hero.js"));
  EXPECT_TRUE(contains_any_of(kHeavyLibraries, "/assets/bootstrap.min.css"));
  EXPECT_TRUE(contains_any_of(kHeavyLibraries, "/lib/jquery-3.7.1.min.js"));
  EXPECT_FALSE(contains_any_of(kHeavyLibraries, "/assets/Bootstrap.css"));
  // A backslash inside a name hides it only until the URL is cleaned.
  EXPECT_FALSE(contains_any_of(kHeavyLibraries, "/lib/jq\\uery.js"));
  EXPECT_TRUE(contains_any_of(kHeavyLibraries, utils::unescape_quoted("\"/lib/jq\\uery.js\"")));
  EXPECT_TRUE(is_member(kKnownCdnHosts, "cdnjs.cloudflare.com"));
  EXPECT_EQ(kJsCdnHosts.size(), 8u);
}

class FileGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane_file_guard_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileGuardTest, RemovesFileAndToleratesAbsence) {
  FileGuard guard{dir_ / "model.bin", true};
  std::ofstream(guard.path) << "weights";
  EXPECT_TRUE(remove_file_if_present(guard));
  EXPECT_FALSE(guard.pending_removal);
  EXPECT_FALSE(std::filesystem::exists(guard.path));
  guard.pending_removal = true;
  EXPECT_TRUE(remove_file_if_present(guard));  // already gone
  EXPECT_FALSE(guard.pending_removal);
}

TEST_F(FileGuardTest, DirectoryIsNotRemovedButFlagCleared) {
  FileGuard guard{dir_ / "sub", true};
  std::filesystem::create_directory(guard.path);
  EXPECT_FALSE(remove_file_if_present(guard));
  EXPECT_FALSE(guard.pending_removal);
  EXPECT_TRUE(std::filesystem::is_directory(guard.path));
  guard.pending_removal = true;
  std::error_code failure;
  EXPECT_FALSE(remove_file_if_present(guard, &failure));
  EXPECT_EQ(failure, std::errc::is_a_directory);
  EXPECT_FALSE(guard.pending_removal);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
