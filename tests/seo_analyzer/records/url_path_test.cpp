/*
 * Tests how a URL is cut down to its path part for suffix matching, and how the leading product
 * name is taken out of a user agent. Both work on plain text: a URL needs no scheme, nothing is
 * percent-decoded, and upper and lower case are treated alike for ASCII letters only.
 */
#include <gtest/gtest.h>

#include "seo_analyzer/utils/url_path.hpp"

namespace corvane::seo_analyzer::utils {
namespace {

TEST(UrlPath, StripAndSuffixIgnoreQueryFragmentAndAsciiCase) {
  EXPECT_EQ(strip_query_and_fragment("https://e.x/a?b#c"), "https://e.x/a");
  // The cut falls at whichever of ? or # comes first, so a question mark inside the fragment plays
  // no part.
  EXPECT_EQ(strip_query_and_fragment("https://e.x/a#c?b"), "https://e.x/a");
  EXPECT_EQ(strip_query_and_fragment("?x"), "");
  EXPECT_EQ(strip_query_and_fragment("plain"), "plain");
  struct Case { const char* name; const char* url; const char* suffix; bool ends; };
  const Case cases[] = {
      {"capitals_then_query", "https://e.x/f/Font.WOFF2?v=3", ".woff2", true},
      {"then_fragment", "https://e.x/f/font.woff2#iefix", ".woff2", true},
      {"suffix_in_capitals", "/f/font.woff2", ".WOFF2", true},
      {"woff_only", "https://e.x/f/font.woff", ".woff2", false},
      {"more_letters", "https://e.x/f/font.woff2x", ".woff2", false},
      {"query_first", "?font.woff2", ".woff2", false},
      {"empty_suffix", "anything", "", true},
      {"empty_suffix_after_query", "?x", "", true},
      {"no_decoding", "https://e.x/f/font%2Ewoff2", ".woff2", false},
      {"suffix_longer", "a", ".woff2", false},
      {"non_ascii_bytes_exact", "/f/É.woff2", "É.WOFF2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The suffix is compared after the cut: "Font.WOFF2?v=3" becomes "Font.WOFF2" and matches,
    // while "?font.woff2" becomes empty and can match only an empty suffix.
    EXPECT_EQ(url_path_ends_with(c.url, c.suffix), c.ends);
  }
}

TEST(UrlPath, ProductTokenOfUserAgents) {
  struct Case { const char* name; const char* agent; const char* token; };
  const Case cases[] = {
      {"product_version_comment", "Googlebot/2.1 (+http://www.google.com/bot.html)", "googlebot"},
      {"leading_blanks", "   \tMyBot/1.0", "mybot"},
      {"unicode_white_space", "\u3000\u00a0\u2009Bot", "bot"},
      {"dash_and_underscore", "My-Crawler_X/3", "my-crawler_x"},
      {"stops_at_digit", "corvane2 v1", "corvane"},
      {"stops_at_blank", "corvane v26.11.18", "corvane"},
      {"star", "*", ""},
      {"leading_digit", "1bot", ""},
      {"empty", "", ""},
      {"non_ascii_letter_stops", "Bötchen", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leading white space, Unicode blanks included, is skipped; then letters, dashes and
    // underscores are taken until another character, so "corvane2 v1" stops at the 2.
    EXPECT_EQ(user_agent_product_token(c.agent), c.token);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::utils
