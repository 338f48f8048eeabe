/*
 * Checks three helpers by what a caller can observe of them. The lookups are asked about single
 * texts in fixed tables. The set of places holds positions in a list, so its test feeds the same
 * texts to a standard set and compares the answers while that list grows. The file guard tests
 * share a fixture that gives them a directory on disk, and look at the result of a removal, the
 * guard's flag and the file system together.
 */
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "seo_analyzer/analyzers/file_guard.hpp"
#include "seo_analyzer/analyzers/lookup_sets.hpp"
#include "seo_analyzer/utils/text_places.hpp"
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
  // Membership compares whole names, so containing "token" is not enough, whereas contains_any_of
  // below matches inside a longer text.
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
  // Pins the table's size, so adding or dropping a host means changing this number too.
  EXPECT_EQ(kJsCdnHosts.size(), 8u);
}

// The set of places answers as a set of the texts themselves would, on lists that make the
// table grow several times, hold repeats, short texts and the empty text, and on a list
// whose short texts move in memory as it grows.
TEST(TextPlaces, AnswersAsASetOfTheTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::size_t expected;  // the size hint given to the set
  };
  std::vector<std::string> many, repeats;
  for (int i = 0; i < 1000; ++i) many.push_back("https://example.com/page/" + std::to_string(i));
  // Only 37 of the 600 texts differ, which is still well above the size hint of 4 given with them.
  for (int i = 0; i < 600; ++i) repeats.push_back(std::to_string(i % 37));
  const Case cases[] = {
      {"empty_list", {}, 0},
      {"one_text", {"a"}, 0},
      {"repeats_and_empty_text", {"", "a", "", "b", "a", "ab", "b", ""}, 0},
      {"grows_from_the_smallest_table", many, 0},
      {"sized_for_the_list", many, many.size()},
      {"short_repeats", repeats, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is built up as the set is used, as the page's lists are.
    std::vector<std::string> list;
    // The list is captured by reference and read anew at each call. A view kept from an earlier
    // call could dangle, since short strings hold their characters inside the object that moves
    // when the vector reallocates.
    const auto text_of = [&list](std::size_t at) { return std::string_view(list[at]); };
    utils::TextPlaces<decltype(text_of)> places(text_of, c.expected);
    std::unordered_set<std::string> plain;
    for (const std::string& text : c.texts) {
      const bool fresh = plain.insert(text).second;
      // Asked before the text joins the list, so a fresh text must be reported absent.
      EXPECT_EQ(places.contains(text), !fresh) << text;
      if (!fresh) continue;
      // The text has to be in the list before its place is inserted, because text_of indexes the
      // list with that place.
      list.push_back(text);
      EXPECT_TRUE(places.insert(list.size() - 1)) << text;
      EXPECT_FALSE(places.insert(list.size() - 1)) << "a text is recorded once: " << text;
    }
    for (const std::string& text : c.texts) EXPECT_TRUE(places.contains(text)) << text;
    EXPECT_FALSE(places.contains("not in the list"));
    EXPECT_EQ(list.size(), plain.size());
  }
}

class FileGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directories.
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
  // The temporary stream closes at the end of this statement, so the contents are written out
  // before the removal.
  std::ofstream(guard.path) << "weights";
  EXPECT_TRUE(remove_file_if_present(guard));
  EXPECT_FALSE(guard.pending_removal);
  EXPECT_FALSE(std::filesystem::exists(guard.path));
  // The first call cleared the flag, so it is set again to show that a missing file also counts as
  // success and clears it.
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
  // The flag was cleared although the removal failed, so it is raised again for a second call that
  // also asks for the reason.
  guard.pending_removal = true;
  std::error_code failure;
  EXPECT_FALSE(remove_file_if_present(guard, &failure));
  EXPECT_EQ(failure, std::errc::is_a_directory);
  EXPECT_FALSE(guard.pending_removal);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
