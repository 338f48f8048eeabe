#pragma once
// Where the documentation text comes from: the full-text file of the documentation
// website ("llms-full.txt" under the site base) when it can be fetched, else the
// snapshot built into the program. A fetched copy serves for an hour; after a failed
// fetch the last fetched copy (or the snapshot) serves for five minutes before the site
// is tried again. An offline source never contacts the site and answers from the
// snapshot for its whole life. The source also fetches an issue's reference page as
// markdown.
//
// Copies of a source share one cache. Every operation is blocking (at most the time-out
// per request) and may be called from any number of threads at once: a valid entry is
// read under a shared lock, and a refresh holds the exclusive lock for the whole fetch,
// so one fetch runs at a time and the callers queued behind it take what it stored.
// Tested in tests/cli/docs/source_test.cpp; see docs/internals/docs-search.md.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/docs/corpus.hpp"

namespace corvane::cli::docs {

// The documentation full-text file as it stood at build time (data/docs/llms-full.txt).
std::string_view docs_snapshot();

inline constexpr std::size_t kMaxDocsFileBytes = 4 * 1024 * 1024;

struct DocsSourceOptions {
  // Root of the documentation website, ending in "/"; help links must begin with it.
  std::string site_base;  // empty: the build setting (CORVANE_DOCS_SITE_BASE)
  bool offline = false;
  std::chrono::milliseconds timeout{5'000};  // per request, connect to last body byte
  std::size_t max_file_bytes = kMaxDocsFileBytes;
  std::chrono::seconds live_ttl{3'600};
  std::chrono::seconds retry_ttl{300};
  // The monotonic clock; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct CurrentDocs {
  DocsCorpusPtr corpus;  // never null
  bool is_snapshot = false;
};

class DocsSource {
 public:
  explicit DocsSource(DocsSourceOptions options);

  // Never fails: a failed fetch ends in the kept live copy or the snapshot (and one
  // info line under the target "corvane::docs::source").
  CurrentDocs current_corpus() const;

  // The markdown text of a documentation page (a help link), or the reason it could not
  // be had: "offline", "<url> is not a documentation page", "HTTP <status>", "the page
  // did not come back as markdown", or the HTTP client's error text.
  tl::expected<std::string, std::string> fetch_reference_page(std::string_view page_url) const;

  // The corpus of the full-text file at `url`, or the reason: "HTTP <status>", "response
  // too large", "not the documentation file", kNoDocsPagesError, or the client's error.
  tl::expected<DocsCorpus, std::string> fetch_live_docs(std::string_view url) const;

  // Absent for an offline source.
  const std::optional<std::string>& full_text_url() const;
  const std::string& site_base() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A source for the documentation website of this build.
DocsSource new_live_docs_source();
// The same, but it never makes a request.
DocsSource docs_offline_source();

inline CurrentDocs current_docs_corpus(const DocsSource& source) { return source.current_corpus(); }
inline tl::expected<std::string, std::string> fetch_reference_page(const DocsSource& source,
                                                                   std::string_view page_url) {
  return source.fetch_reference_page(page_url);
}

}  // namespace corvane::cli::docs
