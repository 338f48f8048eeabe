/*
 * Runs the snippet analysis from the command line: gathers the URLs from a list or from the single
 * configured one, analyses them together and stores one row per result under a new session id. The
 * list reader enforces a byte limit and a line limit and drops lines that are not UTF-8. Errors
 * from reading, opening or storing come back as SerpModeError, and success returns the session id.
 */
#include "cli/serp_mode.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "platform/random.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/serp_analyzer.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::cli {

namespace sa = corvane::seo_analyzer;

namespace {

tl::unexpected<SerpModeError> list_error(std::string message) {
  return tl::make_unexpected(SerpModeError{std::move(message)});
}

// Well-formed exactly when lossy decoding changes nothing.
bool is_valid_utf8(std::string_view s) { return platform::utf8_lossy(s) == s; }

struct FileCloser {
  void operator()(std::FILE* f) const {
    // Standard input belongs to the process, so it is left open when the list was read from "-".
    if (f != nullptr && f != stdin) std::fclose(f);
  }
};

}  // namespace

tl::expected<std::vector<std::string>, SerpModeError> read_url_list(const std::string& path,
                                                                    const UrlListLimits& limits) {
  const bool from_stdin = path == "-";
  const std::string name = from_stdin ? std::string("standard input") : fmt::format("'{}'", path);
  std::unique_ptr<std::FILE, FileCloser> file(from_stdin ? stdin : std::fopen(path.c_str(), "rb"));
  if (!file) return list_error(fmt::format("Cannot open the URL list file {}: {}", name, std::strerror(errno)));

  // Read through an 8 KiB buffer up to one byte past the cap, so an oversized list is
  // refused rather than cut. A read error ends the reading with an error, never a retry.
  std::string content;
  char buffer[8192];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    // Checked after each block and before the end-of-file test, so the last block counts too. A
    // list of exactly max_bytes is accepted.
    if (content.size() > limits.max_bytes) {
      return list_error(fmt::format("The URL list {} is larger than {} bytes", name, limits.max_bytes));
    }
    // A short read means either the end or an error, and ferror tells them apart. A list whose
    // size is an exact multiple of 8192 takes one more read that returns 0 bytes.
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) {
        return list_error(fmt::format("Cannot read the URL list file {}: {}", name, std::strerror(errno)));
      }
      break;
    }
  }

  std::vector<std::string> urls;
  std::size_t lines = 0;
  std::size_t start = 0;
  // A final newline ends the last line and does not open another: "a\nb\n" gives two lines. An
  // empty line in between is kept as an empty entry.
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const bool terminated = end != std::string::npos;
    if (!terminated) end = content.size();
    std::string_view line(content.data() + start, end - start);
    // The carriage return is dropped only as part of a line ending, so an unterminated last line
    // keeps its own.
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Counted before the UTF-8 test, so lines that are dropped still use up the limit.
    if (++lines > limits.max_lines) {
      return list_error(fmt::format("The URL list {} holds more than {} lines", name, limits.max_lines));
    }
    if (is_valid_utf8(line)) urls.emplace_back(line);
    start = end + 1;
  }
  return urls;
}

tl::expected<std::string, SerpModeError> run_serp_analysis(const sa::CrawlConfig& config) {
  sa::log_info("log.starting_serp_analysis");
  std::vector<std::string> urls;
  // A configured list takes precedence, and config.url is then not added to it. An empty list is
  // no error: the run goes on with no URLs and still returns a session id.
  if (config.url_list) {
    auto read = read_url_list(*config.url_list);
    if (!read) return tl::make_unexpected(read.error());
    urls = std::move(*read);
  } else if (config.url.empty()) {
    return tl::make_unexpected(SerpModeError{"No URLs provided for SERP analysis"});
  } else {
    urls.push_back(config.url);
  }
  sa::log_info_with("log.serp_url_count", {{"count", std::to_string(urls.size())}});

  // Opened before the analysis, so a database that cannot be opened ends the run before any URL is
  // analysed.
  auto db = sa::storage::open_crawl_database(config.db_path.value_or(std::string(sa::kDefaultDbPath)));
  if (!db) return tl::make_unexpected(SerpModeError{db.error().display()});

  // One id is shared by all rows of this run, which is what ties them together in storage.
  const std::string session_id = platform::uuid_v4();
  const std::vector<sa::SerpAnalysisResult> results = sa::analyze_serp_urls(urls, config);
  for (const auto& result : results) {
    // Rows stored before a failing insert stay.
    if (auto stored = sa::storage::insert_serp_analysis(*db, session_id, result, config.serp_engine); !stored) {
      return tl::make_unexpected(SerpModeError{stored.error().display()});
    }
  }
  sa::log_info_with("log.serp_analysis_complete", {{"count", std::to_string(results.size())}});
  sa::log_info_with("log.crawl_completed_with_id", {{"crawl_id", session_id}});
  return session_id;
}

}  // namespace corvane::cli
