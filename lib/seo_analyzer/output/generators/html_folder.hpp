#pragma once
// The html-folder report: <folder>/pages/<stem>.html per page and <folder>/index.html
// with the session's issue figures, the pages with the most issues, every site page by
// path depth and the site keyword table.
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/output/generators/html_page.hpp"
#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/output/templates_store.hpp"

namespace corvane::seo_analyzer::output {

struct PageSummary {
  std::string url;
  std::string filename;  // page_file_stem(url), without ".html"
  std::uint64_t issues = 0;
  bool operator==(const PageSummary&) const = default;
};

// Writes the report; `site_host` is the start URL's host (no port), absent when unknown;
// `templates_dir` replaces built-in templates file by file. Files written before a
// failure stay. The page files are written by `threads` threads (0: one per core, at
// most 8), the index after them; the files are the same whatever the number. The error
// is that of the first page in page order that failed; files of pages after it may be
// written too.
ReportResult write_html_report(const PageSource& pages, const std::string& output_folder, const std::optional<std::string>& site_host,
                               const std::optional<std::filesystem::path>& templates_dir, unsigned threads = 0);

// Whether the page lies on the site host or one of its subdomains, "www." ignored on both.
bool is_site_page(const std::optional<std::string>& site_host, std::string_view page_url);
// The number of stored warnings: array lengths of the parsing "warnings" outputs.
std::uint64_t count_page_issues(std::span<const storage::AnalyzerOutputRow> outputs);
// Summaries of the site pages, in page order; the site steps' rows are no pages.
std::vector<PageSummary> build_page_summaries(std::span<const PageWithOutputs> pages,
                                              const std::optional<std::string>& site_host);
// A stored analysis parsed as read_stored_json parses it, without its n-gram maps.
std::optional<nlohmann::json> parse_analysis_without_ngrams(std::string_view text);
// page_keyword_scores of the stored analysis read_stored_json would read, from its text.
std::vector<KeywordScore> page_keyword_scores_of_text(std::string_view text);
// Every n-gram of the session scored by spread and weight, highest first.
std::vector<KeywordScore> score_site_keywords(std::span<const PageWithOutputs> pages);

// How many entries the site keyword table may hold. Tests make them small.
struct KeywordTallyLimits {
  // Entries of the first pass; past them it keeps only upper bounds of each n-gram's
  // figures and asks for a second pass.
  std::size_t exact_terms = 600'000;
  // Entries of the second pass before it raises the score a term needs to be kept.
  std::size_t candidate_terms = 300'000;
  // The tally holds one of this many hash shares of the terms (a power of two): its
  // tables of upper bounds are that much smaller.
  std::size_t share_of = 1;
};

// One figure of a page's analyses as the tally reads it, in reading order: an n-gram
// count, a heading count or an early-position weight. `at` numbers the page's figures.
struct KeywordFigure {
  enum class Kind : std::uint8_t { ngram, heading, early };
  std::string_view name;
  double value = 0.0;  // a count (exactly as a double) or a weight
  std::uint32_t at = 0;
  Kind kind = Kind::ngram;
};

// The figures of one page's "complete_analysis" texts, in the order add_page_texts
// counts them; `kept` holds the members that had to be parsed, which some names view.
// The names also view `analyses`, which must outlive the figures.
struct PageKeywordFigures {
  std::vector<KeywordFigure> figures;
  std::deque<nlohmann::json> kept;
};
void read_keyword_figures(std::span<const std::string_view> analyses, PageKeywordFigures& out);

// A keyword row with the place where its term was first met: the page's number in the
// tally, then the figure's number on that page.
struct RankedKeyword {
  std::string_view keyword;
  double score = 0.0;
  std::uint64_t first = 0;
};

// The figures of the site keyword table, gathered page by page: per n-gram its total,
// the pages it is on, its largest count on one page, its heading count and its largest
// early-position weight. One entry per distinct term, its name kept once, as long as
// the terms fit `exact_terms`. A session with more distinct terms is read twice: the
// first pass keeps, per hashed term, upper bounds of its total, heading count and early
// weight in fixed tables; the second keeps exact figures only of the terms whose upper
// bound can reach the `limit` best scores (a lower bound of those scores comes from the
// figures counted so far), so the rows and their order are the same as one exact pass's.
class SiteKeywordTally {
 public:
  // `limit`: the number of rows scores() gives.
  explicit SiteKeywordTally(std::size_t limit = static_cast<std::size_t>(-1), KeywordTallyLimits limits = {});
  ~SiteKeywordTally();
  SiteKeywordTally(const SiteKeywordTally&) = delete;
  SiteKeywordTally& operator=(const SiteKeywordTally&) = delete;

  // One page's parsed "complete_analysis" outputs (values that are no objects add
  // nothing, but the page counts).
  void add_page(std::span<const nlohmann::json> analyses);
  // The same from the stored texts of the page's "complete_analysis" outputs (a text
  // that is no JSON value adds nothing).
  void add_page_texts(std::span<const std::string_view> analyses);
  // The same from figures read by read_keyword_figures: every one of the page, or only
  // those of the terms this tally's share holds (in their order).
  void add_page_figures(std::span<const KeywordFigure> figures);
  void add_page_figures(std::span<const KeywordFigure* const> figures);
  // Whether scores() needs the same pages once more: begin_second_pass, then each
  // page again through add_page or add_page_texts.
  bool needs_second_pass() const { return mode_ == Mode::bounds; }
  void begin_second_pass();
  // The entries held, and the end of exact counting before the entries pass
  // `exact_terms` (a tally with a row limit only; the same pages are read again).
  std::size_t entries() const { return terms_.size(); }
  void end_exact_count();
  // The `limit` highest-scored n-grams, highest first; equal scores in first-met order.
  std::vector<KeywordScore> scores() const;
  // The same rows with the place of first meeting; the names view the tally.
  std::vector<RankedKeyword> ranked() const;

 private:
  struct Term {
    std::string_view name;
    std::uint32_t total = 0, df = 0, largest = 0, headings = 0;
    std::uint32_t last_page = 0;  // the page that last counted towards df
    std::uint64_t first = 0;      // page number << 32 | figure number, where met in an n-gram map
    double early = 0.0;
    bool has_early = false;
    bool ordered = false;  // met in an n-gram map (heading and weight maps alone do not list a term)
  };
  struct Bounds;
  enum class Mode : std::uint8_t { exact, bounds, candidates };

  void ngram(std::string_view name, std::uint32_t count, std::uint32_t at);
  void figure(const KeywordFigure& f);
  void heading(std::string_view name, std::uint32_t count);
  void early(std::string_view name, double weight);
  // The term's entry; null when the second pass does not keep it.
  Term* entry(std::string_view name);
  // A new entry; `hash` is std::hash of the name, `slot` the free slot find() gave.
  Term& insert(std::string_view name, std::uint64_t hash, std::size_t slot);
  Term& insert(std::string_view name);
  // The index slot of the name: its entry's, or the free one where it would go.
  std::size_t find(std::string_view name, std::uint64_t hash) const;
  void grow_index();
  void clear_terms();
  // A score no final score of a counted term falls below, from its figures so far.
  double lower_bound(const Term& t) const;
  // The `limit_`-th largest lower bound of the terms held, when that many are held.
  std::optional<double> threshold_from_terms() const;
  void to_bounds();
  void prune();

  std::size_t limit_;
  KeywordTallyLimits limits_;
  Mode mode_ = Mode::exact;
  std::uint32_t pages_ = 0;
  std::deque<std::string> blocks_;
  std::vector<Term> terms_;
  // Open addressing: each slot the name hash's high half and the entry number + 1; 0 is free.
  std::vector<std::uint64_t> index_;
  std::vector<std::uint32_t> order_;
  std::unique_ptr<Bounds> bounds_;
  double threshold_ = 0.0;  // the second pass keeps terms whose upper bound reaches it
  bool has_threshold_ = false;
  double least_early_ = 0.0;  // the smallest early weight met (0 when none is below 0)
  double early_at_threshold_ = 0.0;  // least_early_ when the first pass's threshold was taken
  double bound_factor_ = 0.0;        // the score bound's factor for the first pass's page count
};

// The site keyword table over hash shares of the terms: each share is a tally of its
// own, so that the shares can take one run of pages at the same time on several threads.
// Its rows are those of one SiteKeywordTally over the same pages, row for row; the
// entries of all shares together stay within the limits.
class ShardedKeywordTally {
 public:
  static constexpr std::size_t kShares = 16;
  using Split = std::array<std::vector<const KeywordFigure*>, kShares>;

  explicit ShardedKeywordTally(std::size_t limit = static_cast<std::size_t>(-1), KeywordTallyLimits limits = {});

  // One page's figures by share, in their order; any thread.
  static void split(std::span<const KeywordFigure> figures, Split& out);
  // The page's figures of share `share`; pages in the same order for every share, one
  // thread per share at a time.
  void add_page(std::size_t share, const Split& page);
  // After each run of pages of the first pass, with no share taking pages: past
  // `exact_terms` entries in all, every share keeps upper bounds only (as one tally would).
  void end_run();
  bool needs_second_pass() const;
  void begin_second_pass();
  std::vector<KeywordScore> scores() const;

 private:
  std::vector<std::unique_ptr<SiteKeywordTally>> shares_;
  std::size_t limit_;
  std::size_t exact_terms_;
};

}  // namespace corvane::seo_analyzer::output
