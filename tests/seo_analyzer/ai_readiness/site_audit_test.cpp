// The site audit: robots.txt verdicts for the AI crawlers, llms.txt parsing and checks,
// fetching the two files from a local server on 127.0.0.1, and the stored page rows
// their findings become.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/regex.hpp"
#include "seo_analyzer/ai_readiness/ai_crawlers.hpp"
#include "seo_analyzer/ai_readiness/llms_txt.hpp"
#include "seo_analyzer/ai_readiness/site_audit.hpp"
#include "seo_analyzer/issues/site_checks.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "support/analyzer_test_support.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::ai_readiness {
namespace {

using test::keys_of;
using Keys = std::vector<std::string>;

TEST(AiCrawlerAccess, RobotsGroups) {
  struct Case {
    const char* name;
    const char* robots;
    Keys keys;
  };
  // One key for each blocked crawler, in the checker's own order: three search, three user-action
  // and six training bots. The thirteenth crawler has a group that allows it, so it is absent, and
  // the site-wide retrieval finding comes last.
  const Keys twelve_then_retrieval = {
      "ai_readiness.search_bot_blocked",      "ai_readiness.user_action_bot_blocked",
      "ai_readiness.training_bot_blocked",    "ai_readiness.search_bot_blocked",
      "ai_readiness.user_action_bot_blocked", "ai_readiness.search_bot_blocked",
      "ai_readiness.user_action_bot_blocked", "ai_readiness.training_bot_blocked",
      "ai_readiness.training_bot_blocked",    "ai_readiness.training_bot_blocked",
      "ai_readiness.training_bot_blocked",    "ai_readiness.training_bot_blocked",
      "ai_readiness.no_retrieval_access"};
  // The verdict is about the root path, so blocking only /private gives nothing. Blocking all
  // thirteen crawlers is folded into one finding, and a single allowed one brings back the
  // separate keys. A crawler's own group replaces the star group. Blocking the three search bots
  // is enough for the retrieval finding, though the user-action bots are still allowed. Between
  // equally long rules, Allow wins.
  const Case cases[] = {
      {"empty_allows_all", "", {}},
      {"partial_rules_still_allow_root", "User-agent: *\nDisallow: /private\n", {}},
      {"star_blocks_all", "User-agent: *\nDisallow: /\n", {"ai_readiness.all_ai_crawlers_blocked"}},
      {"star_blocks_but_gptbot_allowed", "User-agent: *\nDisallow: /\n\nUser-agent: GPTBot\nAllow: /\n",
       twelve_then_retrieval},
      {"gptbot_by_name", "User-agent: GPTBot\nDisallow: /\n", {"ai_readiness.training_bot_blocked"}},
      {"search_bots_only",
       "User-agent: OAI-SearchBot\nUser-agent: Claude-SearchBot\nUser-agent: PerplexityBot\nDisallow: /\n",
       {"ai_readiness.search_bot_blocked", "ai_readiness.search_bot_blocked", "ai_readiness.search_bot_blocked",
        "ai_readiness.no_retrieval_access"}},
      {"allow_wins_the_tie", "User-agent: CCBot\nDisallow: /\nAllow: /\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same key can occur once per crawler, so comparing the full list checks how many there
    // are and their order, not only which kinds.
    EXPECT_EQ(keys_of(check_ai_crawler_access(c.robots)), c.keys);
  }
  const auto all = check_ai_crawler_access("User-agent: *\nDisallow: /\n");
  EXPECT_EQ(all[0].message, "robots.txt blocks all 13 known AI crawlers, so this site cannot be read or cited by any "
                            "assistant");
  // A single blocked crawler is named in its message together with its purpose, unlike the folded
  // finding above, which gives only the number.
  const auto gpt = check_ai_crawler_access("User-agent: GPTBot\nDisallow: /\n");
  EXPECT_EQ(gpt[0].message, "robots.txt blocks GPTBot (OpenAI), a model-training crawler. This costs no traffic and is "
                            "often deliberate");
}

TEST(LlmsTxt, Checks) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    Keys keys;
  };
  // An absent file and a blank one are separate findings, and either ends the checks, so no title,
  // summary or link finding is added. A file with any other text gets all three judged
  // independently, in that order. The hash needs a space after it, while the order of title and
  // summary is free. CRLF line ends are accepted like plain ones.
  const Case cases[] = {
      {"missing", std::nullopt, {"ai_readiness.llms_txt_missing"}},
      {"blank", std::string("  \n\n\t \r\n"), {"ai_readiness.llms_txt_empty"}},
      {"complete", std::string("# Site\n> What it is\n- [Docs](/docs)\n"), {}},
      {"no_space_after_hash_is_no_title", std::string("#Title\n> s\n[a](/a)\n"), {"ai_readiness.llms_txt_no_title"}},
      {"spaced_title", std::string("#   Title  \n> s\n[a](/a)\n"), {}},
      {"summary_before_title_counts", std::string("> first\n# T\n[a](/a)\n"), {}},
      {"blank_quote_is_no_summary", std::string("# T\n>    \n[a](/a)\n"), {"ai_readiness.llms_txt_no_summary"}},
      {"no_links", std::string("# T\n> s\n"), {"ai_readiness.llms_txt_no_links"}},
      {"space_before_target_is_no_link", std::string("# T\n> s\n[a]( /a)\n"), {"ai_readiness.llms_txt_no_links"}},
      {"unresolvable_links",
       std::string("# T\r\n> s\r\n- [a](/root)\n- [b](https://127.0.0.1/x)\n- [c](page.md)\n- [d](HTTPS://127.0.0.1/)\n"),
       {"ai_readiness.llms_txt_unresolvable_links"}},
      {"nothing_at_all", std::string("just words"),
       {"ai_readiness.llms_txt_no_title", "ai_readiness.llms_txt_no_summary", "ai_readiness.llms_txt_no_links"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_of(check_llms_txt(c.text)), c.keys);
  }
  // All four links share one line, so the number in the message must count links and not lines.
  const auto two = check_llms_txt(std::string("# T\n> s\n[a](/r) [b](//cdn/x) [c](page.md) [d](HTTPS://x/)\n"));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].message,
            "/llms.txt has 2 link(s) that are neither absolute nor root-relative, so they cannot be resolved");

  // The first title and the first quote win, and later ones are ignored. Only second-level
  // headings become sections, with the space at the end removed. The third-level heading is no
  // section, but its link is still collected.
  const LlmsTxt parsed = parse_llms_txt("# One\n# Two\n## Part A \n### Deep [x](/x)\n> quote\n>second\n");
  EXPECT_EQ(parsed.title, "One");
  EXPECT_EQ(parsed.summary, "quote");
  EXPECT_EQ(parsed.sections, std::vector<std::string>{"Part A"});
  EXPECT_EQ(parsed.links, std::vector<std::string>{"/x"});
}

// The hand-written link scan finds what the pattern finds.
TEST(LlmsTxt, LinkScanMatchesThePattern) {
  // A label may hold anything but a closing bracket, even nothing. The target needs at least one
  // character and ends at white space or a closing parenthesis, and whatever follows is skipped up
  // to that parenthesis. In "[a](/a [b](/b)" the skipped part swallows the second link, so only /a
  // is found. In "[open [a](/a)" the label is "open [a".
  const platform::Regex pattern = platform::Regex::fixed(R"(\[([^\]]*)\]\(([^)\s]+)[^)]*\))");
  const char* lines[] = {
      "[a](/a)",
      "x [a](/a \"title\") y [b](https://127.0.0.1/b)",
      "[[nested]](/n)",
      "[a] (/a)",
      "[a]()",
      "[a](/a",
      "[a](/a [b](/b)",
      "[a]](/a)",
      "[a](/a\xC2\xA0tail)",
      "[x][y](/y)",
      "[open [a](/a)",
      "",
      "[][](/e)(x)",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    std::vector<std::string_view> expected;
    // Group 2 is the target; group 1, the label, is not compared.
    for (const auto& m : pattern.captures_all(line)) expected.push_back(*m.group(2));
    EXPECT_EQ(markdown_link_targets(line), expected);
  }
}

TEST(LlmsTxt, LinkTargets) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::vector<std::string_view> targets;
  };
  // These expectations are written out by hand, so they hold without the regex engine. An image
  // counts because the match starts at its bracket, after the exclamation mark. An empty label is
  // accepted, an empty target is not.
  const Case cases[] = {
      {"title_after_target", R"(- [Docs](https://a.example/docs "The docs") more)", {"https://a.example/docs"}},
      {"two_on_a_line", "[a](/1) and [](/2)", {"/1", "/2"}},
      {"empty_target", "[none]()", {}},
      {"space_ends_target", "[x](/a b)", {"/a"}},
      {"image_syntax_too", "![img](/i.png)", {"/i.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(markdown_link_targets(c.line), c.targets);
  }
}

// The scan against the pattern on random texts over the characters that matter, white
// space of several widths and an ill-formed byte included: the same targets at the same
// offsets.
TEST(LlmsTxt, LinkScanAgreesWithThePatternOnRandomTexts) {
  const platform::Regex pattern = platform::Regex::fixed(R"(\[([^\]]*)\]\(([^)\s]+)[^)]*\))");
  // Each entry is one whole character except the lone \xf0 byte, which begins a sequence that is
  // never completed. U+200B is there as a near miss: it is called a space but does not have the
  // Unicode white space property.
  const std::vector<std::string> symbols = {"[", "]", "(", ")", "x", "\"", " ", "\t", "\n", "\x0b", "\x1c",
                                           "\xc2\xa0", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\x8b", "\xe3\x80\x80",
                                           "\xe1\x9a\x80", "\xe2\x81\x9f", "\xf0", "\xc3\xa9"};
  // The standard fixes the output of mt19937, and the draws below use a plain remainder instead of
  // a distribution. The 20,000 texts are therefore the same on every platform.
  std::mt19937 random(20261216);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Texts have 0 to 15 symbols, and the shortest link, such as "[](x)", takes five. There is
    // room for two or three links, as well as for many broken ones.
    const int length = static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) text += symbols[random() % symbols.size()];
    std::vector<std::pair<std::size_t, std::string_view>> expected, found;
    for (const auto& m : pattern.captures_all(text)) {
      // The offset is kept beside the text because short targets such as "x" repeat. The text
      // alone would not show that the wrong one was found.
      const auto target = *m.group_match(2);
      expected.emplace_back(target.begin, target.text);
    }
    for (const auto target : markdown_link_targets(text)) {
      // The pointer difference is an offset only because the returned views point into text
      // itself. If the function returned views of a copy, this subtraction would be meaningless.
      found.emplace_back(static_cast<std::size_t>(target.data() - text.data()), target);
    }
    // PrintToString escapes control characters and broken bytes, which would be invisible or
    // garbled if printed raw.
    ASSERT_EQ(found, expected) << ::testing::PrintToString(text);
  }
}

// A port that accepts connections (the kernel completes them) but never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces leave the port at zero, which asks the system for a free one. That number is read
    // back with getsockname after the bind, so parallel runs do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address holds the port in network byte order, so it is converted before it goes into a
    // URL.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The message must match in full, so the number of findings in it is checked too.
bool logged(const LogCapture& log, std::string_view message) {
  const auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(), [&](const LogEntry& e) { return e.message == message; });
}

// The long default keeps ordinary requests from timing out, and the silent-server test passes a
// short one. With no_proxy the requests go straight to the server on 127.0.0.1.
platform::HttpClient test_client(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  platform::HttpClientConfig config;
  config.timeout = timeout;
  config.no_proxy = true;
  return *platform::HttpClient::build(std::move(config));
}

// A 600 KiB text whose three-byte character straddles the 524,288-byte cut.
std::string big_text() {
  // The a's fill bytes 0 to 524286, which leaves room for one byte before the cut. The three-byte
  // character therefore starts inside the limit and ends outside it.
  std::string text(kSiteTextMaxBytes - 1, 'a');
  text += "\xE2\x82\xAC";  // U+20AC, bytes 524287..524289
  // The text is 524,290 bytes long by now, so 90,110 b's bring it to 614,400.
  text.append(600 * 1024 - text.size(), 'b');
  return text;
}

class SiteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // One handler answers every GET, so a request for an unexpected path is recorded as well
    // instead of going unnoticed.
    s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on the server's threads while the test reads the list from its own, so
        // both sides take the mutex. The block ends the lock before the answer is built.
        std::lock_guard lock(mutex_);
        paths_.push_back(req.path);
      }
      if (req.path == "/ok") return res.set_content("hello", "text/plain");
      // The byte E9 is an accented e in Latin-1 but not valid UTF-8 by itself, so the fetch has to
      // honour the declared charset.
      if (req.path == "/latin1") return res.set_content("caf\xE9", "text/plain; charset=ISO-8859-1");
      if (req.path == "/big") return res.set_content(big_text(), "text/plain");
      if (req.path == "/moved") return res.set_redirect("/ok");
      if (req.path == "/error") {
        res.status = 500;
        return res.set_content("oops", "text/plain");
      }
      // A test that leaves robots_ or llms_ unset gets the 404 below, which is how a missing file
      // is played.
      if (req.path == "/robots.txt" && robots_) return res.set_content(*robots_, "text/plain");
      if (req.path == "/llms.txt" && llms_) return res.set_content(*llms_, "text/markdown");
      res.status = 404;
    });
    // The routes are in place before the server starts, and the origin is read after that, when
    // the address it listens on is settled.
    ASSERT_TRUE(server_.start());
    origin_ = test::parsed_url(server_.url("/"));
  }

  // A database with one session in the two slots.
  void open_session() {
    storage::CrawlStorageSettings settings;
    ASSERT_TRUE(storage::init_crawl_storage(settings, server_.url("/"), dir_.file("crawl.db"), db_, session_));
  }

  // The list is copied under the lock, so the caller can compare it while the server is still
  // running.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

  test::HttpTestServer server_;
  // Members are destroyed in reverse order, so the directory, declared before the database slot,
  // outlives it and is not removed under an open database.
  test::TempDir dir_;
  platform::Url origin_ = test::parsed_url("http://127.0.0.1/");
  std::optional<std::string> robots_, llms_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
  storage::DatabaseSlot db_;
  storage::SessionSlot session_;
};

TEST_F(SiteFiles, FetchOutcomes) {
  struct Case {
    const char* path;
    std::optional<std::string> text;
  };
  // A redirect is followed and Latin-1 comes back as UTF-8. The 500 answer has a body, "oops", and
  // still gives nothing: an error page must not be read as the file.
  const Case cases[] = {
      {"/ok", std::string("hello")},
      {"/moved", std::string("hello")},
      {"/latin1", std::string("caf\xC3\xA9")},
      {"/missing", std::nullopt},
      {"/error", std::nullopt},
  };
  const auto client = test_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fetch_site_text(client, origin_, c.path), c.text);
  }
  // Cut on the character boundary before the straddling character.
  const auto big = fetch_site_text(client, origin_, "/big");
  ASSERT_TRUE(big.has_value());
  // The result is one byte under the limit. Filling that byte would keep the first third of a
  // character and leave invalid UTF-8 at the end.
  EXPECT_EQ(big->size(), kSiteTextMaxBytes - 1);
  // Only a's remain, so neither a piece of the straddling character nor a later b got through.
  EXPECT_EQ(big->find_first_not_of('a'), std::string::npos);
}

TEST_F(SiteFiles, UnreachableAndSilentServersGiveNothing) {
  // Port 1 normally has no listener, so the connection is refused at once; the silent port below
  // covers the other failure, a connection that opens and then stalls.
  const auto refused = fetch_site_text(test_client(), test::parsed_url("http://127.0.0.1:1/"), "/llms.txt");
  EXPECT_FALSE(refused.has_value());
  const SilentPort silent;
  const auto start = std::chrono::steady_clock::now();
  const auto hung = fetch_site_text(test_client(std::chrono::milliseconds(300)),
                                    test::parsed_url("http://127.0.0.1:" + std::to_string(silent.port()) + "/"),
                                    "/robots.txt");
  EXPECT_FALSE(hung.has_value());
  // The bound is far above the 300 ms asked for, so a slow machine passes. It is below the
  // 20-second default, so a client that ignored the given time-out would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the time-out must end the wait";
  // An unreadable robots.txt gives no finding, while an absent llms.txt gives one. The robots text
  // is the first member of SiteTexts.
  EXPECT_EQ(keys_of(audit_ai_access(SiteTexts{hung, std::nullopt})), Keys{"ai_readiness.llms_txt_missing"});
}

TEST_F(SiteFiles, FindingsOfBothFilesBecomeTwoPageRows) {
  open_session();
  robots_ = "User-agent: GPTBot\nDisallow: /\n";
  // The capture has to exist before the phase runs, or the closing message would be missed.
  LogCapture log;
  // The start URL has a path, a query and a fragment, and all three must be dropped, as both files
  // are read from the root of the site.
  run_ai_readiness_phase(test_client(), server_.url("/deep/page?q=1#top"), db_, session_, R"({"ai_readiness":true})");
  // Exactly two requests arrive, robots.txt first, so the start page itself is not fetched.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/robots.txt", "/llms.txt"}));
  EXPECT_TRUE(logged(log, "AI-readiness audit complete: 2 finding(s)"));

  const auto pages = storage::load_session_pages(*db_.value, *session_.value);
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(pages->size(), 2u);
  // URLs go into a set because the order of the stored rows is not part of the contract.
  std::set<std::string> urls;
  for (const auto& page : *pages) {
    urls.insert(page.url);
    // A status of 0 and empty HTML mark a row that holds only findings and no crawled page.
    EXPECT_EQ(page.status_code, 0);
    EXPECT_EQ(page.html_content, "");
    EXPECT_EQ(page.crawl_config, R"({"ai_readiness":true})");
    EXPECT_EQ(page.app_version, "26.11.18");
    const auto outputs = storage::load_analyzer_outputs(*db_.value, *page.id);
    ASSERT_TRUE(outputs.has_value());
    // The findings of one file share a single output named "warnings", a JSON array with one
    // element per issue.
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ((*outputs)[0].analyzer_name, "warnings");
    const auto stored = nlohmann::json::parse((*outputs)[0].output_data);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].begin().key(), "key");  // members by name
    // Rows may come in either order, so the expected key is chosen by the row's own URL.
    EXPECT_EQ(stored[0]["key"], page.url.ends_with("/llms.txt") ? "ai_readiness.llms_txt_missing"
                                                                : "ai_readiness.training_bot_blocked");
  }
  EXPECT_EQ(urls, (std::set<std::string>{server_.url("/robots.txt"), server_.url("/llms.txt")}));

  // The issue listing reads them like any page's issues.
  const auto lines = issues::collect_session_issues(*db_.value, *session_.value, issues::IssueFilter{});
  ASSERT_TRUE(lines.has_value());
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& l : *lines) found.insert({l.key, l.url});
  // Only membership is checked, so the listing may hold further issues without failing the test.
  EXPECT_TRUE(found.contains({"ai_readiness.training_bot_blocked", server_.url("/robots.txt")}));
  EXPECT_TRUE(found.contains({"ai_readiness.llms_txt_missing", server_.url("/llms.txt")}));
}

TEST_F(SiteFiles, OneRowNoRowsAndNothingToStoreInto) {
  open_session();
  robots_ = "User-agent: CCBot\nDisallow: /\n";
  // This llms.txt has a title, a summary and a root-relative link, so it gives no finding and must
  // get no row.
  llms_ = "# Site\n> About\n- [Docs](/docs)\n";
  run_ai_readiness_phase(test_client(), server_.url("/"), db_, session_, "{}");
  auto pages = storage::load_session_pages(*db_.value, *session_.value);
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].url, server_.url("/robots.txt"));

  // Now robots.txt answers 404 while llms.txt stays complete, so the second run has nothing to
  // report.
  robots_.reset();
  storage::SessionSlot second;
  {
    // The slot's value is written under the slot's own mutex, like any other access to it. It
    // refers to the same session as before, so a row stored by the next run would show in the
    // count below.
    std::unique_lock lock(second.mutex);
    second.value = *session_.value;
  }
  // A fresh capture covers the second run alone.
  LogCapture log;
  run_ai_readiness_phase(test_client(), server_.url("/"), db_, second, "{}");
  EXPECT_TRUE(logged(log, "AI-readiness audit complete: 0 finding(s)"));
  pages = storage::load_session_pages(*db_.value, *session_.value);
  // The one row left is from the first run.
  EXPECT_EQ(pages->size(), 1u) << "no findings store nothing";

  // Without a database or session the findings are dropped quietly.
  storage::DatabaseSlot no_db;
  storage::SessionSlot no_session;
  // There is nothing to compare here: the test passes if the call returns without throwing or
  // crashing on the empty slots.
  run_ai_readiness_phase(test_client(), server_.url("/"), no_db, no_session, "{}");
}

TEST_F(SiteFiles, StartUrlsThatEndThePhaseSilently) {
  // A scheme other than HTTP, a text that does not parse and an empty string all end the phase
  // before any work is done.
  for (const char* start : {"ftp://127.0.0.1/", "not a url", ""}) {
    SCOPED_TRACE(start);
    LogCapture log;
    run_ai_readiness_phase(test_client(), start, db_, session_, "{}");
    // Not even the completion message appears, unlike a run that finds nothing, which still logs 0
    // findings.
    EXPECT_TRUE(log.entries().empty());
  }
  // The list grows over the whole test, so one check after the loop covers all three start URLs.
  EXPECT_TRUE(paths().empty());
}

}  // namespace
}  // namespace corvane::seo_analyzer::ai_readiness
