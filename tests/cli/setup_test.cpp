/*
 * Checks how crawl logging and the message catalogue start up, through what ends up in the log
 * file, on stderr and in the current locale. The logging cases write into a temporary directory
 * and read the file back as raw text. The catalogue cases capture stderr, and the fallback case
 * also captures log entries, since its messages are split between the two.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "cli/setup.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"
#include "support/temp_dir.hpp"

namespace corvane::cli {
namespace {

namespace sa = corvane::seo_analyzer;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test runs in a process of its own (one logger per process).
TEST(CrawlLogging, FileIsTruncatedAndStartsWithItsOwnName) {
  test::TempDir dir;
  const auto path = dir.file("crawl.log");
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the logger opens the path.
  std::ofstream(path) << "old content that must go\n";
  ASSERT_TRUE(init_crawl_logging(path.string()).has_value());
  init_i18n_with_fallback("en");
  sa::log_info_with("log.database_initialized", {{"session", "s1"}, {"path", "crawl.db"}});
  sa::log_debug("corvane_lib::crawl_logic", "never shown at level info");
  // Read while the logger is still installed, so lines held back in a buffer would fail the checks
  // below.
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("old content"), std::string::npos);
  // "HH:MM:SS [INFO] Logging to file: <path>" comes first.
  ASSERT_GT(text.size(), 9u);
  EXPECT_EQ(text[2], ':');
  EXPECT_EQ(text[5], ':');
  // The time fills indexes 0 to 7, so the comparison starts at 8; with the newline at index 60 it
  // takes 52 characters, the whole rest of the first line.
  EXPECT_EQ(text.substr(8, text.find('\n') - 8), " [INFO] Logging to file: " + path.string()) << text;
  EXPECT_NE(text.find("[INFO] Initializing i18n system with locale: en\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] Database initialized (session: s1, path: crawl.db)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("never shown"), std::string::npos);
  // A second logger cannot be installed.
  auto again = init_crawl_logging(std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "attempted to set a logger after the logging system was already initialized");
}

TEST(CrawlLogging, MissingDirectoryFailsAndCreatesNothing) {
  test::TempDir dir;
  const auto path = dir.path() / "missing" / "crawl.log";
  auto r = init_crawl_logging(path.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(CatalogueSetup, UnknownLocaleFallsBackToEnglishAndSaysSo) {
  sa::LogCapture capture(sa::LogLevel::info);
  testing::internal::CaptureStderr();
  init_i18n_with_fallback("fr");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[ERROR] Failed to initialize i18n system with locale 'fr': Default locale 'fr' is not available in "
            "built-in translations\n[INFO] Initialized i18n system with fallback locale 'en'.\n");
  EXPECT_EQ(sa::current_locale(), "en");
  const auto entries = capture.entries();
  ASSERT_FALSE(entries.empty());
  // The last captured entry still names "fr": the fallback to "en" is reported on stderr and adds
  // no entry after it.
  EXPECT_EQ(entries.back().message, "Initializing i18n system with locale: fr");
}

TEST(CatalogueSetup, KnownLocaleIsUsed) {
  testing::internal::CaptureStderr();
  init_i18n_with_fallback("es");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sa::current_locale(), "es");
}

}  // namespace
}  // namespace corvane::cli
