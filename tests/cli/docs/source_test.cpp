// Where the documentation comes from: the live file, its cache, the snapshot fall-back
// and reference pages, against a documentation site on 127.0.0.1.
#include "cli/docs/source.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "docs_site_helpers.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli::docs {
namespace {

using test::FakeDocsSite;
using test::ManualClock;
using test::SiteReply;

// Picks the lines logged under the source's own target, in the order they were captured. The level
// check sits in here, so a test that reads the lines also requires them to be at info; a wrong
// level fails the test but the line is still returned.
std::vector<std::string> source_log_lines(const seo_analyzer::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& entry : capture.entries_for("corvane::docs::source")) {
    EXPECT_EQ(entry.level, seo_analyzer::LogLevel::info);
    out.push_back(entry.message);
  }
  return out;
}

// The manual clock starts at 1000 s, so the first copy is good up to 4599 s and is fetched again
// at 4600 s. No real waiting is involved.
TEST(DocsSource, LiveCopyIsFetchedOnceAndServedForAnHour) {
  FakeDocsSite site;
  const ManualClock clock;
  const DocsSource source = test::site_source(site, clock);
  EXPECT_EQ(source.full_text_url(), site.base() + "llms-full.txt");

  const CurrentDocs first = source.current_corpus();
  EXPECT_FALSE(first.is_snapshot);
  EXPECT_EQ(first.corpus->docs_version, "Latest version: live-1");
  clock.advance(3599);
  const CurrentDocs second = source.current_corpus();
  // Compares the pointers and not the texts: a second parse of the same file would give equal
  // content but fail here.
  EXPECT_EQ(second.corpus, first.corpus);  // the same shared corpus, no new request
  EXPECT_EQ(site.full_text_requests(), 1u);
  const DocsSource copy = source;  // copies share the cache
  EXPECT_EQ(copy.current_corpus().corpus, first.corpus);

  clock.advance(1);  // the hour is over
  // The site still serves the same text, so the different pointer shows a new parse. `first` keeps
  // the old corpus alive, so the new one cannot take over its address.
  EXPECT_NE(source.current_corpus().corpus, first.corpus);
  EXPECT_EQ(site.full_text_requests(), 2u);
  ASSERT_FALSE(site.requests().empty());
}

// Ten threads ask while nothing is cached yet. One request and one shared corpus mean that the
// late callers get the result of the fetch under way instead of starting their own.
TEST(DocsSource, ConcurrentFirstCallsMakeOneRequest) {
  FakeDocsSite site;
  const ManualClock clock;
  const DocsSource source = test::site_source(site, clock);
  std::vector<std::thread> callers;
  std::vector<DocsCorpusPtr> seen(10);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes its own
    // element of a vector that is already at full size, so the writes need no lock.
    callers.emplace_back([&, i] { seen[i] = source.current_corpus().corpus; });
  }
  // The joins must come before the checks: they make the threads' writes to `seen` visible here,
  // and destroying a joinable thread would end the program.
  for (auto& t : callers) t.join();
  EXPECT_EQ(site.full_text_requests(), 1u);
  for (const auto& corpus : seen) EXPECT_EQ(corpus, seen[0]);
}

// Follows one source through four fetches: 503 at 1000 s, success at 1300 s, then 500 at 4900 s
// and at 5200 s. A failure is remembered for 300 s and a success for 3600 s.
TEST(DocsSource, FailedFetchFallsBackAndRetriesAfterFiveMinutes) {
  FakeDocsSite site;
  const ManualClock clock;
  const DocsSource source = test::site_source(site, clock);
  seo_analyzer::LogCapture capture(seo_analyzer::LogLevel::info);

  site.set_full_text({503, "down", false});
  const CurrentDocs down = source.current_corpus();
  EXPECT_TRUE(down.is_snapshot);
  EXPECT_FALSE(down.corpus->pages.empty());
  // The reason carries the status and its standard phrase; the reply's body, "down", does not
  // appear in it.
  EXPECT_EQ(source_log_lines(capture),
            std::vector<std::string>{"documentation: live copy unavailable (HTTP 503 Service Unavailable); using "
                                     "the embedded snapshot"});
  clock.advance(299);
  // At 1299 s the failure is still remembered, so the same snapshot corpus comes back without a
  // second request.
  EXPECT_EQ(source.current_corpus().corpus, down.corpus);
  EXPECT_EQ(site.full_text_requests(), 1u);

  // The site is back: the next call after the five minutes takes the live copy.
  site.set_full_text({200, std::string(test::kLiveDocs), false});
  clock.advance(1);
  const CurrentDocs live = source.current_corpus();
  EXPECT_FALSE(live.is_snapshot);

  // The live copy expires while the site is down: it is kept, five minutes at a time.
  site.set_full_text({500, "", false});
  clock.advance(3600);
  for (int round = 0; round < 2; ++round) {
    const CurrentDocs kept = source.current_corpus();
    EXPECT_FALSE(kept.is_snapshot);
    // An expired live copy is preferred to the snapshot when the refresh fails, and it stays the
    // very same corpus object.
    EXPECT_EQ(kept.corpus, live.corpus);
    clock.advance(300);
  }
  EXPECT_EQ(site.full_text_requests(), 4u);
  // Three failed fetches, three lines: the 503 and the two 500s.
  EXPECT_EQ(source_log_lines(capture).size(), 3u);
}

// The time-out runs in real time, so the wait is measured with the real steady clock; the manual
// clock stands still throughout.
TEST(DocsSource, StalledSiteFallsBackWithinTheTimeOut) {
  FakeDocsSite site;
  site.stall();
  const ManualClock clock;
  const DocsSource source = test::site_source(site, clock, std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  const CurrentDocs docs = source.current_corpus();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(docs.is_snapshot);
  // Five seconds leaves a slow machine ample room above the 200 ms time-out, yet stays clearly
  // below the length of the stall.
  EXPECT_LT(waited, std::chrono::seconds(5));  // the stall itself lasts 10 s
  site.release();
}

// Calls the fetch directly instead of going through current_corpus(), which would remember the
// first outcome for the later cases and tell only that the snapshot was used, not why.
TEST(DocsSource, FullTextChecks) {
  constexpr std::size_t kCap = 256;  // above every other reply of the table
  std::string exact = "# pelto\n\n---\n# A\n\nSource: http://a\n\ntext";
  // Pads the last page's text, so the file reaches 256 bytes exactly and still parses as one page.
  exact.resize(kCap, 'x');
  struct Case {
    std::string_view name;
    SiteReply reply;
    std::optional<std::string> failure;  // none: accepted
  };
  // The cap is inclusive: 256 bytes pass and 257 are refused, with the same message whether the
  // size is announced or found while reading a chunked body. The file must begin with its heading
  // at byte 0, so even a byte order mark or one space in front refuses it.
  const Case kCases[] = {
      {"exactly_the_cap", {200, exact, false}, std::nullopt},
      {"exactly_the_cap_chunked", {200, exact, true}, std::nullopt},
      {"announced_over_cap", {200, exact + "x", false}, "response too large"},
      {"read_over_cap", {200, exact + "x", true}, "response too large"},
      {"byte_order_mark", {200, "\xEF\xBB\xBF" + std::string(test::kLiveDocs), false}, "not the documentation file"},
      {"leading_white_space", {200, " " + std::string(test::kLiveDocs), false}, "not the documentation file"},
      {"empty_body", {200, "", false}, "not the documentation file"},
      {"html_page", {200, "<!DOCTYPE html><title>pelto</title>", false}, "not the documentation file"},
      {"no_page_header", {200, "# pelto\n\n- Latest version: 1\n", false}, "no pages in the documentation file"},
      {"not_found", {404, "", false}, "HTTP 404 Not Found"},
      {"status_without_phrase", {599, "", false}, "HTTP 599 <unknown status code>"},
  };
  FakeDocsSite site;
  const ManualClock clock;
  DocsSourceOptions options;
  options.site_base = site.base();
  options.max_file_bytes = kCap;
  options.now = clock.fn();
  const DocsSource source(std::move(options));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    site.set_full_text(c.reply);
    // The address can be dereferenced because this source is not offline; an offline one has none.
    const auto fetched = source.fetch_live_docs(*source.full_text_url());
    if (c.failure) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error(), *c.failure);
    } else {
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(fetched->pages.size(), 1u);
    }
  }
  // Any refused file ends in the snapshot.
  EXPECT_TRUE(source.current_corpus().is_snapshot);
}

// Pages are registered under their ".md" paths, while the cases ask with and without that ending;
// both forms must lead to the same request.
TEST(DocsSource, ReferencePages) {
  FakeDocsSite site;
  const ManualClock clock;
  const DocsSource source = test::site_source(site, clock);
  site.set_page("/en/a.md", {200, "\n# A\n\nAbout a.\n", false});
  // White space before the doctype must not hide that this is HTML, although the reply has status
  // 200.
  site.set_page("/en/html.md", {200, "\n\n  <!DOCTYPE html>", false});
  site.set_page("/en/empty.md", {200, "", false});
  site.set_page("/en/gone.md", {410, "", false});
  struct Case {
    std::string_view name;
    std::string url;
    tl::expected<std::string, std::string> result;
  };
  // An empty page counts as a success with empty text, and a good page comes back untrimmed, with
  // its leading line feed. Another host is refused before any connection is made.
  const Case kCases[] = {
      {"md_appended", site.base() + "en/a", "\n# A\n\nAbout a.\n"},
      {"md_kept", site.base() + "en/a.md", "\n# A\n\nAbout a.\n"},
      {"html_refused", site.base() + "en/html", tl::make_unexpected("the page did not come back as markdown")},
      {"empty_page", site.base() + "en/empty", ""},
      {"status", site.base() + "en/gone", tl::make_unexpected("HTTP 410 Gone")},
      {"other_host", "http://localhost:1/en/a",
       tl::make_unexpected("http://localhost:1/en/a is not a documentation page")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source.fetch_reference_page(c.url), c.result);
  }
  const auto requests = site.requests();
  // Six cases but five requests, recorded in the order of the table, so the first two belong to
  // md_appended and md_kept.
  ASSERT_EQ(requests.size(), 5u);  // none for the other host
  EXPECT_EQ(requests[0].path, "/en/a.md");
  EXPECT_EQ(requests[1].path, "/en/a.md");
  EXPECT_EQ(requests[0].accept, "text/markdown, text/plain;q=0.9");
}

// A listening socket that nobody should connect to.
class SilentListener {
 public:
  // The port is left at zero, so the system picks a free one; getsockname() then reads back which
  // it was.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Nothing here accepts, so a connection made earlier is still queued and makes the listening
  // socket readable. The poll waits up to 100 ms for one that is just arriving.
  bool connection_pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The source is given a site address that would answer a connect, so a pending connection would
// show that offline mode had been ignored.
TEST(DocsSource, OfflineNeverConnects) {
  const SilentListener listener;
  const ManualClock clock;
  DocsSourceOptions options;
  options.site_base = listener.base();
  options.offline = true;
  options.now = clock.fn();
  const DocsSource source(std::move(options));
  // Captures from trace upwards, so that a message below info would show up too: offline use is
  // expected to log nothing, not even the fall-back line.
  seo_analyzer::LogCapture capture(seo_analyzer::LogLevel::trace);
  EXPECT_EQ(source.full_text_url(), std::nullopt);
  const CurrentDocs docs = source.current_corpus();
  EXPECT_TRUE(docs.is_snapshot);
  clock.advance(365LL * 24 * 3600);
  EXPECT_EQ(source.current_corpus().corpus, docs.corpus);  // parsed once for the source's life
  EXPECT_EQ(source.fetch_reference_page(listener.base() + "en/a"), tl::make_unexpected(std::string("offline")));
  // Checked after the corpus and the page calls, so it covers both.
  EXPECT_FALSE(listener.connection_pending());
  EXPECT_TRUE(source_log_lines(capture).empty());
}

}  // namespace
}  // namespace corvane::cli::docs
