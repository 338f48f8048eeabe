#include "seo_analyzer/output/generators/html_folder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <system_error>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "seo_analyzer/utils/url_path.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/field_vitals/field_vitals.hpp"

namespace corvane::seo_analyzer::output {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kTemplateNames = {"page.html", "page_file.html", "index_file.html"};
constexpr std::size_t kTopPages = 10;
// The built-in index template lists this many keywords ("keyword_analysis[:500]").
constexpr std::size_t kBuiltInIndexKeywords = 500;
// As page_file_stem's byte limit: room for ".html" in a 255-byte name.
constexpr std::size_t kStemMaxBytes = 250;

std::optional<json> parse_output(const storage::AnalyzerOutputRow& row) { return read_stored_json(row.output_data); }

bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const auto n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

json summary_json(const PageSummary& s) { return json{{"url", s.url}, {"filename", s.filename}, {"issues", s.issues}}; }

std::size_t slash_count(std::string_view url) { return static_cast<std::size_t>(std::count(url.begin(), url.end(), '/')); }

}  // namespace

bool is_site_page(const std::optional<std::string>& site_host, std::string_view page_url) {
  if (!site_host) return true;
  const auto base = utils::without_www(*site_host);
  const auto parsed = platform::Url::parse(page_url);
  if (!parsed) return false;
  const auto host = parsed->host();
  if (!host) return false;
  const auto page_host = utils::without_www(*host);
  if (page_host == base) return true;
  return page_host.size() > base.size() && page_host.ends_with(base) &&
         page_host[page_host.size() - base.size() - 1] == '.';
}

std::uint64_t count_page_issues(std::span<const storage::AnalyzerOutputRow> outputs) {
  std::uint64_t n = 0;
  for (const auto& row : outputs) {
    if (row.analyzer_name != "warnings") continue;
    if (const auto length = stored_array_length(row.output_data)) n += *length;
  }
  return n;
}

std::vector<PageSummary> build_page_summaries(std::span<const PageWithOutputs> pages,
                                              const std::optional<std::string>& site_host) {
  std::vector<PageSummary> out;
  for (const auto& p : pages) {
    if (p.page.is_site_step_row() || !is_site_page(site_host, p.page.url)) continue;
    out.push_back({p.page.url, page_file_stem(p.page.url), count_page_issues(p.outputs)});
  }
  return out;
}

void SiteKeywordTally::add_page(std::span<const nlohmann::json> analyses) {
  ++pages_;
  for (const auto& v : analyses) {
    if (!v.is_object()) continue;
    for (const char* member : {"ngrams_1", "ngrams_2", "ngrams_3"}) {
      const auto it = v.find(member);
      if (it == v.end() || !it->is_object()) continue;
      for (const auto& [name, count] : it->items()) {
        if (!is_non_negative_integer(count)) continue;
        const auto c = static_cast<std::uint32_t>(count.get<std::uint64_t>());
        Term& t = term(name);
        if (!t.ordered) {
          t.ordered = true;
          order_.push_back(static_cast<std::uint32_t>(&t - terms_.data()));
        }
        t.total += c;
        t.largest = std::max(t.largest, c);
        if (t.last_page != pages_) {
          t.last_page = pages_;
          ++t.df;
        }
      }
    }
    if (const auto it = v.find("heading_counts"); it != v.end() && it->is_object()) {
      for (const auto& [name, count] : it->items()) {
        if (is_non_negative_integer(count)) term(name).headings += static_cast<std::uint32_t>(count.get<std::uint64_t>());
      }
    }
    if (const auto it = v.find("early_position_weight"); it != v.end() && it->is_object()) {
      for (const auto& [name, weight] : it->items()) {
        if (!weight.is_number()) continue;
        const double w = weight.get<double>();
        Term& t = term(name);
        t.early = t.has_early ? std::max(t.early, w) : w;
        t.has_early = true;
      }
    }
  }
}

SiteKeywordTally::Term& SiteKeywordTally::term(const std::string& name) {
  const auto found = index_.find(std::string_view(name));
  if (found != index_.end()) return terms_[found->second];
  // The names live in blocks that never move, so the index can hold views of them.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < name.size()) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max<std::size_t>(name.size(), 1u << 20));
  }
  auto& block = blocks_.back();
  const char* at = block.data() + block.size();
  block.append(name);
  const auto id = static_cast<std::uint32_t>(terms_.size());
  terms_.push_back(Term{});
  terms_.back().name = std::string_view(at, name.size());
  index_.emplace(terms_.back().name, id);
  return terms_.back();
}

std::vector<KeywordScore> SiteKeywordTally::scores(std::size_t limit) const {
  const double n = static_cast<double>(pages_);
  // Scores are sorted as (score, term number) pairs; only the rows kept get their text.
  std::vector<std::pair<double, std::uint32_t>> ranked;
  ranked.reserve(order_.size());
  for (const std::uint32_t id : order_) {
    const Term& term = terms_[id];
    const double d = term.df;
    const double t = term.total;
    const double l = term.largest;
    const double h = term.headings;
    const double e = term.has_early ? term.early : 0.0;
    const double idf = std::log(n / d);
    const double base = d / n > 0.5 ? idf * t * 0.3 + t * 0.7 : idf * t + l * 0.1;
    ranked.emplace_back(base + h * 0.2 * base + e * 0.15 * base, id);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (ranked.size() > limit) ranked.resize(limit);
  std::vector<KeywordScore> out;
  out.reserve(ranked.size());
  for (const auto& [score, id] : ranked) out.push_back({std::string(terms_[id].name), score});
  return out;
}

std::vector<KeywordScore> score_site_keywords(std::span<const PageWithOutputs> pages) {
  SiteKeywordTally tally;
  for (const auto& p : pages) {
    std::vector<json> analyses;
    for (const auto& row : p.outputs) {
      if (row.analyzer_name != "complete_analysis") continue;
      if (auto v = parse_output(row)) analyses.push_back(std::move(*v));
    }
    tally.add_page(analyses);
  }
  return tally.scores();
}

namespace {

// File names of the page files: the URL's stem, made unique in the report. The
// origin's field-data row shares its URL with the home page and is named as the
// origin's field data; any other stem met before gets the first free "_2", "_3", ...
class PageFileNames {
 public:
  std::string name_for(const storage::StoredPage& page) {
    const std::string stem = page_file_stem(page.url);
    if (page.crawl_config == storage::kFieldDataRowConfig) return claim(stem, "_field_data");
    if (used_.insert(stem).second) return stem;
    for (std::size_t n = 2;; ++n) {
      std::string name = claim_if_free(stem, "_" + std::to_string(n));
      if (!name.empty()) return name;
    }
  }

 private:
  // The stem cut (on a character boundary) so that stem + suffix stays within the
  // stem's byte limit.
  static std::string suffixed(const std::string& stem, const std::string& suffix) {
    std::size_t keep = stem.size();
    while (keep > 0 && keep + suffix.size() > kStemMaxBytes) {
      --keep;
      while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    }
    return stem.substr(0, keep) + suffix;
  }
  std::string claim_if_free(const std::string& stem, const std::string& suffix) {
    std::string name = suffixed(stem, suffix);
    return used_.insert(name).second ? name : std::string();
  }
  std::string claim(const std::string& stem, const std::string& suffix) {
    std::string name = claim_if_free(stem, suffix);
    for (std::size_t n = 2; name.empty(); ++n) name = claim_if_free(stem, suffix + "_" + std::to_string(n));
    return name;
  }
  std::unordered_set<std::string> used_;
};

// The origin field-data rows' figures, by the row's URL (the origin with one "/").
tl::expected<std::unordered_map<std::string, json>, ReportError> origin_field_data(const PageSource& pages) {
  std::unordered_map<std::string, json> out;
  storage::PageReadParts parts;
  parts.html = false;
  parts.output_names = {"field_vitals"};
  auto read = pages.each(parts, [&](const PageWithOutputs& p) -> ReportResult {
    if (p.page.crawl_config != storage::kFieldDataRowConfig || out.contains(p.page.url)) return {};
    for (const auto& row : p.outputs) {
      if (row.analyzer_name != "field_vitals") continue;
      if (const auto record = field_vitals::read_field_vitals_row(row.output_data)) {
        out.emplace(p.page.url, field_vitals::field_vitals_rows_for_report(*record));
        break;
      }
    }
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return out;
}

}  // namespace

ReportResult write_html_report(const PageSource& pages, const std::string& output_folder,
                               const std::optional<std::string>& site_host,
                               const std::optional<std::filesystem::path>& templates_dir) {
  auto templates = load_template_set(templates_dir, kTemplateNames);
  if (!templates) return tl::unexpected(templates.error());

  const std::filesystem::path folder(output_folder);
  const auto pages_dir = folder / "pages";
  for (const auto& dir : {folder, pages_dir}) {
    if (auto made = create_folder(dir.string()); !made) return made;
  }

  auto origins = origin_field_data(pages);
  if (!origins) return tl::unexpected(origins.error());

  // One pass: each page's file is written and its analysis tallied, then let go; the
  // index keeps a summary per page and the keyword tally.
  SiteKeywordTally keywords;
  std::vector<PageSummary> summaries;
  std::uint64_t total_issues = 0;
  PageFileNames names;
  auto written = pages.each([&](const PageWithOutputs& p) -> ReportResult {
    std::vector<json> analyses;
    for (const auto& row : p.outputs) {
      if (row.analyzer_name != "complete_analysis") continue;
      if (auto v = parse_output(row)) analyses.push_back(std::move(*v));
    }
    keywords.add_page(analyses);
    const json* origin = nullptr;
    if (!p.page.is_site_step_row()) {
      if (const auto it = origins->find(p.page.url); it != origins->end()) origin = &it->second;
    }
    const std::string name = names.name_for(p.page);
    const auto file = pages_dir / (name + ".html");
    if (auto r = render_page_file(*templates, file, p, analyses.empty() ? nullptr : &analyses.front(), origin); !r)
      return r;
    if (!is_site_page(site_host, p.page.url)) return {};
    const std::uint64_t issues = count_page_issues(p.outputs);
    total_issues += issues;
    // The site steps' rows (robots.txt, llms.txt, the origin's field data) are no pages of
    // the site: they keep their files, and their findings count, but are not listed.
    if (!p.page.is_site_step_row()) summaries.push_back({p.page.url, name, issues});
    return {};
  });
  if (!written) return written;

  auto top = summaries;
  std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.issues > b.issues; });
  if (top.size() > kTopPages) top.resize(kTopPages);
  std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
    const auto sa = slash_count(a.url), sb = slash_count(b.url);
    return sa != sb ? sa < sb : a.url < b.url;
  });

  const std::size_t page_count = pages.size();
  json ctx = json::object();
  ctx["date"] = local_time_text();
  ctx["total_pages"] = static_cast<std::uint64_t>(page_count);
  ctx["total_issues"] = total_issues;
  ctx["avg_issues"] = page_count == 0 ? 0.0 : static_cast<double>(total_issues) / static_cast<double>(page_count);
  json top_rows = json::array();
  for (const auto& s : top) top_rows.push_back(summary_json(s));
  ctx["top_pages"] = std::move(top_rows);
  json sorted = json::array();
  for (const auto& s : summaries) sorted.push_back(summary_json(s));
  summaries = {};
  ctx["sorted_pages"] = std::move(sorted);
  // The built-in index shows the first rows only; a replaced index template gets them all.
  std::error_code ec;
  const bool own_index = templates_dir && std::filesystem::is_regular_file(*templates_dir / "index_file.html", ec);
  const std::size_t shown = own_index ? static_cast<std::size_t>(-1) : kBuiltInIndexKeywords;
  json kw = json::array();
  for (const auto& k : keywords.scores(shown)) kw.push_back(keyword_score_json(k));
  ctx["keyword_analysis"] = std::move(kw);

  auto index = templates->render("index_file.html", ctx);
  if (!index) return tl::unexpected(ReportError{index.error().display()});
  return write_whole_file((folder / "index.html").string(), *index);
}

}  // namespace corvane::seo_analyzer::output
