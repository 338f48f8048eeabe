#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "seo_analyzer/analyzers/file_guard.hpp"
#include "seo_analyzer/analyzers/link_pattern.hpp"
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

TEST(LlmsLinkPattern, FindsMarkdownLinks) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::vector<std::pair<std::string, std::string>> links;
  };
  const Case cases[] = {
      {"title_after_target", R"(- [Docs](https://a.example/docs "The docs") more)", {{"Docs", "https://a.example/docs"}}},
      {"two_on_a_line", "[a](/1) and [](/2)", {{"a", "/1"}, {"", "/2"}}},
      {"empty_target", "[none]()", {}},
      {"space_ends_target", "[x](/a b)", {{"x", "/a"}}},
      {"image_syntax_too", "![img](/i.png)", {{"img", "/i.png"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& m : llms_link_pattern().captures_all(c.line)) {
      found.emplace_back(std::string(*m.group(1)), std::string(*m.group(2)));
    }
    EXPECT_EQ(found, c.links);
    found.clear();
    for (const auto& link : find_llms_links(c.line)) found.emplace_back(link.text, link.target);
    EXPECT_EQ(found, c.links);
  }
}

// The linear scan against the regular expression on random texts over the
// characters that matter, white space of several widths and an ill-formed byte included.
TEST(LlmsLinkPattern, ScanAgreesWithTheRegularExpression) {
  const std::vector<std::string> symbols = {"[", "]", "(", ")", "x", "\"", " ", "\t", "\n", "\x0b", "\x1c",
                                           "\xc2\xa0", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\x8b", "\xe3\x80\x80",
                                           "\xe1\x9a\x80", "\xe2\x81\x9f", "\xf0", "\xc3\xa9"};
  std::mt19937 random(20261216);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) text += symbols[random() % symbols.size()];
    std::vector<std::pair<std::size_t, std::size_t>> expected, found;
    std::vector<std::string> expected_parts, found_parts;
    for (const auto& m : llms_link_pattern().captures_all(text)) {
      expected.emplace_back(m.whole().begin, m.whole().end);
      expected_parts.emplace_back(std::string(*m.group(1)) + "|" + std::string(*m.group(2)));
    }
    for (const auto& link : find_llms_links(text)) {
      found.emplace_back(link.begin, link.end);
      found_parts.emplace_back(std::string(link.text) + "|" + std::string(link.target));
    }
    ASSERT_EQ(found, expected) << ::testing::PrintToString(text);
    ASSERT_EQ(found_parts, expected_parts) << ::testing::PrintToString(text);
  }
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
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
