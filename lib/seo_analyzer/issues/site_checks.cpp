#include "seo_analyzer/issues/site_checks.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <numeric>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/allocator.hpp"
#include "platform/json_scan.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/page_output.hpp"
#include "seo_analyzer/storage/page_summaries.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::issues {

namespace {

bool is_redirect(std::int32_t status) { return status >= 300 && status <= 399; }
bool is_ok(std::int32_t status) { return status >= 200 && status <= 299; }

// Where the site checks hand each issue they find, with the URL of its page.
using SiteIssueSink = std::function<void(const WarningOutput&, std::string_view url)>;

void report(const SiteIssueSink& out, std::string_view key, const MessageParams& params, std::string_view url) {
  out(new_issue_with_params(key, params), url);
}

// For each line the rank of its `field` among the distinct texts in byte order. Lines
// of one page come together, so a text equal to the previous line's is not looked up.
std::vector<std::uint32_t> text_ranks(const std::vector<IssueLine>& lines, std::string IssueLine::*field) {
  std::unordered_map<std::string_view, std::uint32_t> first_seen;
  std::vector<std::string_view> texts;
  std::vector<std::uint32_t> out(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = lines[i].*field;
    if (i > 0 && text == std::string_view(lines[i - 1].*field)) {
      out[i] = out[i - 1];
      continue;
    }
    const auto [it, added] = first_seen.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
    if (added) texts.push_back(text);
    out[i] = it->second;
  }
  std::vector<std::uint32_t> by_text(texts.size());
  for (std::uint32_t i = 0; i < by_text.size(); ++i) by_text[i] = i;
  std::sort(by_text.begin(), by_text.end(), [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
  std::vector<std::uint32_t> rank(texts.size());
  for (std::uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
  for (auto& r : out) r = rank[r];
  return out;
}

// Sorts by severity (critical first), key, URL, then `order` (distinct per line). The
// three texts become one 64-bit number (ranks are below 2^31: there are fewer lines);
// the lines are then moved into place along the cycles of the permutation, each once,
// without a second vector: a fresh one of some megabytes costs more in page faults than
// the moves themselves.
void sort_lines_by(std::vector<IssueLine>& lines, const std::vector<std::uint32_t>& order) {
  const auto key_rank = text_ranks(lines, &IssueLine::key);
  const auto url_rank = text_ranks(lines, &IssueLine::url);
  struct Place {
    std::uint64_t major;
    std::uint32_t order;
    std::uint32_t line;
  };
  std::vector<Place> places(lines.size());
  for (std::uint32_t i = 0; i < places.size(); ++i) {
    const auto descending = static_cast<std::uint64_t>(3 - static_cast<unsigned>(lines[i].severity));
    places[i] = Place{(descending << 62) | (std::uint64_t{key_rank[i]} << 31) | url_rank[i], order[i], i};
  }
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.major != b.major ? a.major < b.major : a.order < b.order;
  });
  // Position i takes the line places[i].line; a position already filled is marked by
  // pointing at itself.
  for (std::uint32_t start = 0; start < places.size(); ++start) {
    if (places[start].line == start) continue;
    IssueLine held = std::move(lines[start]);
    std::uint32_t at = start;
    while (places[at].line != start) {
      const std::uint32_t from = places[at].line;
      lines[at] = std::move(lines[from]);
      places[at].line = at;
      at = from;
    }
    lines[at] = std::move(held);
    places[at].line = at;
  }
}

// Normalised URLs numbered: each distinct text is normalised once however many pages
// link to it, and a URL is then a number (kNone when the text is not an absolute URL).
// Most texts are their own normalised form (links as a site writes them): those are kept
// once, in the normalised table alone, and only the others in a table of raw texts.
class UrlNumbers {
 public:
  static constexpr std::uint32_t kNone = TextTable::kNone;
  std::uint32_t of(std::string_view text) {
    if (const std::uint32_t n = normalized_.find(text); n != kNone && own_form_[n]) return n;
    const std::uint32_t raw = raw_.find(text);
    if (raw != kNone) return normalized_of_[raw];
    const auto n = normalize_page_url(text);
    if (n && *n == text) {
      const std::uint32_t id = normalized_.intern(*n);
      if (id == own_form_.size()) own_form_.push_back(false);
      own_form_[id] = true;
      return id;
    }
    raw_.intern(text);
    std::uint32_t id = kNone;
    if (n) {
      id = normalized_.intern(*n);
      if (id == own_form_.size()) own_form_.push_back(false);
    }
    normalized_of_.push_back(id);
    return id;
  }
  std::uint32_t count() const { return normalized_.size(); }
  std::string_view normalized(std::uint32_t n) const { return normalized_.text(n); }

 private:
  TextTable raw_, normalized_;
  std::vector<std::uint32_t> normalized_of_;  // per raw text
  std::vector<bool> own_form_;                // per normalised text: some text normalises to itself
};

// What the checks know of a fetched page of the site, its URLs as numbers of normalised
// URLs (kNone: not an absolute URL, or none).
struct NumberedPage {
  std::string_view url;
  std::int32_t status_code;
  const std::optional<std::string>* redirected_to;
  const std::optional<std::string>* title;
  const std::optional<std::string>* description;
  std::uint32_t own;       // its URL
  std::uint32_t redirect;  // its redirect target
  std::span<const std::uint32_t> links;
};

void redirect_chains(const std::vector<NumberedPage>& site, const std::vector<const NumberedPage*>& by_url,
                     const SiteIssueSink& out) {
  std::vector<bool> targets(by_url.size());
  for (const NumberedPage& p : site) {
    if (!is_redirect(p.status_code) || !p.redirected_to->has_value()) continue;
    if (p.redirect != UrlNumbers::kNone) targets[p.redirect] = true;
  }
  for (const NumberedPage& start : site) {
    if (!is_redirect(start.status_code)) continue;
    const std::uint32_t own = start.own;
    // A redirect's target never starts a chain.
    if (own == UrlNumbers::kNone || targets[own]) continue;
    std::unordered_set<std::uint32_t> visited{own};
    const NumberedPage* current = &start;
    std::size_t hops = 0;
    // Each step adds a new URL to `visited`, so the walk ends within |site| + 1 hops.
    while (current->redirected_to->has_value()) {
      ++hops;
      const std::uint32_t n = current->redirect;
      if (n == UrlNumbers::kNone || !visited.insert(n).second) break;
      const NumberedPage* found = by_url[n];
      if (found == nullptr || !is_redirect(found->status_code)) break;
      current = found;
    }
    if (hops >= 2) {
      report(out, "http.redirect_chain", {{"hops", std::to_string(hops)}, {"target", current->redirected_to->value_or("")}},
             start.url);
    }
  }
}

void shared_texts(const std::vector<const NumberedPage*>& ok, const std::optional<std::string>* NumberedPage::*field,
                  std::string_view key, const SiteIssueSink& out) {
  // Each trimmed text numbered in first-seen order (which keeps the output reproducible),
  // then the pages of each number gathered by a counting pass.
  TextTable texts;
  std::vector<std::uint32_t> text_of(ok.size(), TextTable::kNone);
  for (std::size_t i = 0; i < ok.size(); ++i) {
    const auto& text = *(ok[i]->*field);
    if (!text) continue;
    const auto trimmed = platform::trim_white_space(*text);
    if (trimmed.empty()) continue;
    text_of[i] = texts.intern(trimmed);
  }
  std::vector<std::size_t> starts(texts.size() + 1, 0);
  for (const std::uint32_t t : text_of) {
    if (t != TextTable::kNone) ++starts[t + 1];
  }
  for (std::size_t t = 1; t < starts.size(); ++t) starts[t] += starts[t - 1];
  std::vector<const NumberedPage*> grouped(starts.back());
  {
    std::vector<std::size_t> at(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < ok.size(); ++i) {
      if (text_of[i] != TextTable::kNone) grouped[at[text_of[i]]++] = ok[i];
    }
  }
  for (std::uint32_t t = 0; t < texts.size(); ++t) {
    const std::size_t size = starts[t + 1] - starts[t];
    if (size < 2) continue;
    // One issue made for the group, reported for each of its pages.
    const WarningOutput made = new_issue_with_params(key, {{"count", std::to_string(size - 1)}});
    for (std::size_t g = starts[t]; g < starts[t + 1]; ++g) out(made, grouped[g]->url);
  }
}

// The checks over the site's fetched pages in crawl order; `url_count` bounds their URL
// numbers.
void check_site_pages(const std::vector<NumberedPage>& site, std::size_t url_count, const SiteIssueSink& out) {
  // The page of each normalised URL, the later page winning.
  std::vector<const NumberedPage*> by_url(url_count, nullptr);
  for (const NumberedPage& p : site) {
    if (p.own != UrlNumbers::kNone) by_url[p.own] = &p;
  }

  for (const NumberedPage& p : site) {
    if (p.status_code >= 400 && p.status_code <= 499) {
      report(out, "http.client_error", {{"code", std::to_string(p.status_code)}}, p.url);
    } else if (p.status_code >= 500 && p.status_code <= 599) {
      report(out, "http.server_error", {{"code", std::to_string(p.status_code)}}, p.url);
    }
  }

  redirect_chains(site, by_url, out);

  std::vector<const NumberedPage*> ok;
  // The page (plus one) that last judged each URL: each target once per page.
  std::vector<std::size_t> judged_by(url_count, 0);
  for (const NumberedPage& p : site) {
    if (!is_ok(p.status_code)) continue;
    ok.push_back(&p);
    const std::size_t stamp = ok.size();
    for (const std::uint32_t target_url : p.links) {
      if (target_url == UrlNumbers::kNone || target_url == p.own) continue;
      if (judged_by[target_url] == stamp) continue;
      judged_by[target_url] = stamp;
      const NumberedPage* found = by_url[target_url];
      if (found == nullptr) continue;
      const NumberedPage& target = *found;
      if (is_redirect(target.status_code)) {
        report(out, "link.to_redirect", {{"target", std::string(target.url)}}, p.url);
      } else if (target.status_code >= 400) {
        report(out, "link.broken_internal", {{"code", std::to_string(target.status_code)}, {"target", std::string(target.url)}},
               p.url);
      }
    }
  }

  shared_texts(ok, &NumberedPage::title, "meta.duplicate_title", out);
  shared_texts(ok, &NumberedPage::description, "meta.duplicate_description", out);
}

// Which pages take part: fetched ones (status not 0) on the start URL's host.
class SiteHost {
 public:
  explicit SiteHost(const std::optional<std::string>& start_url)
      : host_(start_url ? site_host_key(*start_url) : std::nullopt) {}
  bool takes_part(std::string_view url, std::int32_t status) const {
    if (status == 0) return false;
    if (!host_) return true;
    const auto host = site_host_key(url);
    return host && *host == *host_;
  }

 private:
  std::optional<std::string> host_;
};

}  // namespace

std::optional<std::string> normalize_page_url(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url) return std::nullopt;
  url->set_fragment(std::nullopt);
  std::string out = url->href();
  if (url->path() == "/") return out;
  if (!url->query() && !out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> site_host_key(std::string_view text) {
  const auto url = platform::Url::parse(text);
  if (!url || !url->host()) return std::nullopt;
  std::string host(*url->host());
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host.compare(0, 4, "www.") == 0) host.erase(0, 4);
  return host;
}

void sort_issue_lines(std::vector<IssueLine>& lines) {
  // A session has tens of thousands of lines but few keys and one URL per page: the
  // lines are sorted by the ranks of their texts, then moved once into place.
  std::vector<std::uint32_t> order(lines.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  sort_lines_by(lines, order);
}

std::vector<IssueLine> run_site_checks(const std::vector<SitePage>& pages, const std::optional<std::string>& start_url) {
  const SiteHost site_host(start_url);
  UrlNumbers urls;
  std::vector<NumberedPage> site;
  std::vector<std::vector<std::uint32_t>> links;
  for (const auto& p : pages) {
    if (!site_host.takes_part(p.url, p.status_code)) continue;
    const std::uint32_t redirect = p.redirected_to ? urls.of(*p.redirected_to) : UrlNumbers::kNone;
    auto& numbered = links.emplace_back();
    for (const auto& link : p.outgoing_links) numbered.push_back(urls.of(link));
    site.push_back(NumberedPage{p.url, p.status_code, &p.redirected_to, &p.title, &p.description, urls.of(p.url),
                                redirect, {}});
  }
  for (std::size_t i = 0; i < site.size(); ++i) site[i].links = links[i];
  std::vector<IssueLine> out;
  check_site_pages(site, urls.count(),
                   [&](const WarningOutput& w, std::string_view url) { out.push_back(issue_line_from_warning(w, url)); });
  return out;
}

namespace {

// What one reader gathers over its run of pages.
struct WarningList {
  std::size_t page;  // the page's place in id order while reading, its crawl rank after
  std::int64_t output_id;
  std::size_t part;        // the reader that read it
  std::size_t begin, end;  // its lines in that reader's `lines`
};
struct PageTexts {
  std::int64_t analysis_id = -1;  // the newest analysis gives the texts
  std::optional<std::string> title, description;
};
// A reader's URLs numbered for the reader alone, on its own thread: the site pages' URLs,
// redirect targets and links of its runs, each distinct text normalised once.
struct RunUrls {
  UrlNumbers numbers;
  std::vector<std::uint32_t> links;  // each site page's link numbers, page after page
};
struct PageUrls {
  bool in_site = false;
  std::uint32_t reader = 0;  // whose numbers these are
  std::uint32_t own = UrlNumbers::kNone, redirect = UrlNumbers::kNone;
  std::size_t links_begin = 0, links_end = 0;  // in the reader's `links`
};
struct ReaderPart {
  PackedIssueLines lines;
  std::vector<WarningList> lists;
  storage::DbResult<void> outcome;
};

// A page's stored links numbered into `urls.links`: a JSON array of texts, else no links.
// Read with the scanner (the same strict grammar as the full parser): anything but a
// text where an element starts gives no links, whether or not the rest would parse.
void number_links(const std::optional<std::string_view>& text, RunUrls& urls) {
  const std::size_t first = urls.links.size();
  const auto none = [&] { urls.links.resize(first); };
  if (!text || text->size() > kMaxRecordJsonBytes) return none();
  platform::JsonScanner sc(*text);
  if (!sc.take('[')) return none();
  if (!sc.take(']')) {
    for (;;) {
      std::string_view raw;
      bool escaped = false;
      if (sc.peek() != '"' || !sc.string(raw, escaped)) return none();
      urls.links.push_back(escaped ? urls.numbers.of(platform::JsonScanner::decode(raw, true)) : urls.numbers.of(raw));
      if (sc.take(',')) continue;
      if (!sc.take(']')) return none();
      break;
    }
  }
  if (!sc.at_end()) return none();
}

// A warning's texts, borrowed.
WarningView view_of(const WarningOutput& w) {
  return WarningView{w.message, w.key ? std::optional<std::string_view>(*w.key) : std::nullopt,
                     w.link ? std::optional<std::string_view>(*w.link) : std::nullopt, w.severity};
}

// The filter's test on a warning before it becomes a line.
bool warning_passes(const IssueFilter& filter, const WarningView& w, std::string_view url) {
  const std::string_view key = w.key ? *w.key : std::string_view("uncategorized");
  if (filter.min_severity && w.severity < *filter.min_severity) return false;
  if (filter.key && key != *filter.key) return false;
  if (filter.category && key.substr(0, key.find('.')) != *filter.category) return false;
  if (filter.url_prefix && !url.starts_with(*filter.url_prefix)) return false;
  return true;
}

// What the runs fill in, each at the positions of its own pages only: the session's pages
// by their place in `ids` (id order).
struct SessionRead {
  std::vector<std::int64_t> ids;
  std::vector<storage::SessionIssuePage> rows;
  std::vector<char> present;  // a row was read at that place
  std::vector<PageTexts> texts;
  std::vector<PageUrls> urls;  // numbered by each row's run
};

// Where a run puts what it reads of a page, from its records or its summary alike.
struct RunSink {
  const IssueFilter& filter;
  const SiteHost& site_host;
  std::uint32_t reader;
  RunUrls& run_urls;
  SessionRead& read;
  ReaderPart& part;

  void row(std::size_t place, storage::SessionIssuePage&& row, const std::optional<std::string_view>& links) {
    storage::SessionIssuePage& kept = read.rows[place];
    kept = std::move(row);
    read.present[place] = 1;
    PageUrls& urls = read.urls[place];
    urls.in_site = site_host.takes_part(kept.url, kept.status_code);
    if (urls.in_site) {
      urls.reader = reader;
      urls.own = run_urls.numbers.of(kept.url);
      if (kept.redirected_to) urls.redirect = run_urls.numbers.of(*kept.redirected_to);
      urls.links_begin = run_urls.links.size();
      number_links(links, run_urls);
      urls.links_end = run_urls.links.size();
    }
  }

  void warnings(std::size_t place, std::int64_t output_id, std::string_view data) {
    const storage::SessionIssuePage& row = read.rows[place];
    // Pages answered 300-599 are reported by the site checks instead.
    if (row.status_code >= 300 && row.status_code < 600) return;
    PackedIssueLines& lines = part.lines;
    const std::size_t first_line = lines.size();
    const std::uint32_t url = lines.url_id(row.url);
    const bool stored_form = visit_stored_warnings(data, [&](const WarningView& w) {
      if (warning_passes(filter, w, row.url)) lines.add(w.key, w.severity, url, w.message, w.link);
    });
    if (!stored_form) {
      lines.truncate(first_line);
      auto read_back = read_warning_outputs(data);
      if (!read_back) return;
      for (const auto& w : *read_back) {
        if (warning_passes(filter, view_of(w), row.url)) lines.add(w, url);
      }
    }
    if (lines.size() != first_line) part.lists.push_back(WarningList{place, output_id, 0, first_line, lines.size()});
  }
};

// Reads the rows and outputs of the pages at places [begin, end) of `read.ids`, which
// are all of the session's pages with ids from read.ids[begin] to read.ids[end - 1].
void read_records(const storage::CrawlDatabase& db, std::string_view session_id, std::size_t begin, std::size_t end,
                  const std::function<std::optional<std::size_t>(std::int64_t)>& place_of, RunSink& sink) {
  SessionRead& read = sink.read;
  auto rows = storage::load_session_issue_rows(db, session_id, read.ids[begin], read.ids[end - 1]);
  if (!rows) {
    sink.part.outcome = tl::make_unexpected(rows.error());
    return;
  }
  for (auto& row : *rows) {
    if (const auto place = place_of(row.id)) {
      std::optional<std::string> links = std::move(row.outgoing_links);
      row.outgoing_links.reset();
      sink.row(*place, std::move(row), links ? std::optional<std::string_view>(*links) : std::nullopt);
    }
  }
  sink.part.outcome = storage::visit_session_issue_outputs(db, session_id, read.ids[begin], read.ids[end - 1],
                                                           [&](const storage::SessionIssueOutput& out) {
    const auto place = place_of(out.page_id);
    if (!place || !read.present[*place]) return;
    if (out.analyzer_name == "complete_analysis") {
      PageTexts& t = read.texts[*place];
      if (out.id < t.analysis_id) return;
      t.analysis_id = out.id;
      // The analysis is many kilobytes of which only two texts are wanted here.
      auto found = storage::analysis_texts(out.data);
      t.title = std::move(found.title);
      t.description = std::move(found.description);
      return;
    }
    if (out.analyzer_name == "warnings") sink.warnings(*place, out.id, out.data);
  });
}

// Reads the pages at places [begin, end) of `read.ids`: each page that has a summary
// from it alone, the others from their records, in stretches of pages without one.
void read_run(const storage::CrawlDatabase& db, std::string_view session_id, std::size_t begin, std::size_t end,
              bool summaries, RunSink& sink) {
  SessionRead& read = sink.read;
  const auto ids_begin = read.ids.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto ids_end = read.ids.begin() + static_cast<std::ptrdiff_t>(end);
  // The place of a page id in this run, or none (a page stored after the ids were read).
  const std::function<std::optional<std::size_t>(std::int64_t)> place_of =
      [&](std::int64_t id) -> std::optional<std::size_t> {
    const auto it = std::lower_bound(ids_begin, ids_end, id);
    if (it == ids_end || *it != id) return std::nullopt;
    return static_cast<std::size_t>(it - read.ids.begin());
  };
  if (!summaries) return read_records(db, session_id, begin, end, place_of, sink);
  std::vector<char> summarised(end - begin, 0);
  storage::PageSummaryView view;
  std::string buffer;
  auto visited = storage::visit_page_summaries(db, read.ids[begin], read.ids[end - 1],
                                               [&](std::int64_t page_id, std::string_view bytes) {
    const auto place = place_of(page_id);
    if (!place || !storage::decode_page_summary(bytes, buffer, view)) return;
    summarised[*place - begin] = 1;
    storage::SessionIssuePage row;
    row.id = page_id;
    row.url = view.url;
    row.status_code = view.status_code;
    if (view.redirected_to) row.redirected_to = std::string(*view.redirected_to);
    row.crawl_timestamp = view.crawl_timestamp;
    sink.row(*place, std::move(row), view.outgoing_links);
    PageTexts& t = read.texts[*place];
    if (view.title) t.title = std::string(*view.title);
    if (view.description) t.description = std::string(*view.description);
    // A page's lists are all read from one road, so their order is all that counts.
    for (std::size_t k = 0; k < view.warnings.size(); ++k) {
      sink.warnings(*place, static_cast<std::int64_t>(k), view.warnings[k]);
    }
  });
  if (!visited) {
    sink.part.outcome = tl::make_unexpected(visited.error());
    return;
  }
  for (std::size_t a = begin; a < end;) {
    if (summarised[a - begin]) {
      ++a;
      continue;
    }
    std::size_t b = a + 1;
    while (b < end && !summarised[b - begin]) ++b;
    read_records(db, session_id, a, b, place_of, sink);
    if (!sink.part.outcome) return;
    a = b;
  }
}

// Each reader is a connection and a thread; past eight the shared page cache and the
// final merge gain nothing.
constexpr unsigned kMostReaders = 8;
constexpr unsigned kRunsPerReader = 8;

unsigned reader_count(const CollectOptions& options, std::size_t pages) {
  unsigned most = options.readers;
  if (most == 0) most = std::clamp(std::thread::hardware_concurrency(), 1u, kMostReaders);
  const std::size_t by_size = pages / std::max<std::size_t>(options.pages_per_reader, 1);
  return static_cast<unsigned>(std::clamp<std::size_t>(by_size, 1, most));
}

}  // namespace

storage::DbResult<PackedIssueLines> collect_packed_session_issues(const storage::CrawlDatabase& db,
                                                                  std::string_view session_id,
                                                                  const IssueFilter& filter,
                                                                  const CollectOptions& options) {
  // The ids of the session's pages first (from the index alone); then, in runs of those
  // ids, each run's rows (without HTML) and their two outputs, where SQLite holds them, in
  // no set order. A large session's runs are read side by side, each on a connection and
  // thread of its own: walking past the HTML to the later columns, reading the outputs out
  // of SQLite and checking them all grow with the pages. A warning list becomes its packed
  // lines at once (filter applied); each run remembers which page and output each list
  // came from, and the row order is only the last key of the final sort.
  SessionRead read;
  {
    auto ids = storage::load_session_page_ids_in_id_order(db, session_id);
    if (!ids) return tl::make_unexpected(ids.error());
    read.ids = std::move(*ids);
  }
  const std::size_t count = read.ids.size();
  // The start URL says which pages take part in the site checks; the runs tell.
  auto session = storage::load_crawl_session(db, session_id);
  if (!session) return tl::make_unexpected(session.error());
  std::optional<std::string> start_url;
  if (*session) start_url = (*session)->start_url;
  const SiteHost site_host(start_url);
  // Pages stored with a summary are read from it; the others (an older build's, or
  // changed since) from their records, and all of them when the file's summaries are not
  // to be believed (a trigger missing, a table of another shape).
  auto has_summaries = storage::page_summaries_trusted(db);
  if (!has_summaries) return tl::make_unexpected(has_summaries.error());
  const bool summaries = *has_summaries;
  read.rows.resize(count);
  read.present.resize(count);
  read.texts.resize(count);
  read.urls.resize(count);
  const unsigned readers = count == 0 ? 1 : reader_count(options, count);
  // More runs than readers, each reader taking the next run left when it ends one: runs
  // of equal pages do not take equal time.
  const unsigned run_count =
      readers == 1 ? 1 : static_cast<unsigned>(std::min<std::size_t>(std::size_t{readers} * kRunsPerReader, count));
  std::vector<ReaderPart> parts(run_count);
  std::vector<RunUrls> reader_urls(readers);
  if (count != 0) {
    // Run r covers the r-th share of the pages in id order.
    const auto bound = [&](unsigned r) { return r * count / run_count; };
    std::atomic<unsigned> next_run{0};
    const auto take_runs = [&](const storage::CrawlDatabase& with, unsigned reader) {
      for (unsigned r = next_run++; r < run_count; r = next_run++) {
        RunSink sink{filter, site_host, reader, reader_urls[reader], read, parts[r]};
        read_run(with, session_id, bound(r), bound(r + 1), summaries, sink);
        // A finished run's lines are held until all are placed: without the room their
        // growing left over (a fifth of them and more), and that room handed back to the
        // system, since a reader's arena would keep it as ours.
        parts[r].lines.shrink_to_fit();
        parts[r].lists.shrink_to_fit();
        platform::release_free_memory();
      }
    };
    // Each reader reads on a side connection (which reads ahead, without a memory map),
    // the last on the calling thread; on the caller's connection only when no side
    // connection can be had. A single reader too: through the caller's map the records
    // it reads would stay resident (40 MB for a session of 300 pages read from its
    // records).
    std::vector<std::thread> threads;
    std::vector<std::optional<storage::CrawlDatabase>> side(readers);
    for (unsigned k = 0; k + 1 < readers; ++k) {
      side[k] = storage::open_side_reader(db);
      if (!side[k]) continue;  // the others take its share
      try {
        threads.emplace_back([&, k] { take_runs(*side[k], k); });
      } catch (const std::system_error&) {
        // Likewise.
      }
    }
    side[readers - 1] = storage::open_side_reader(db);
    take_runs(side[readers - 1] ? *side[readers - 1] : db, readers - 1);
    for (auto& t : threads) t.join();
  }
  for (const auto& part : parts) {
    if (!part.outcome) return tl::make_unexpected(part.outcome.error());
  }

  // The crawl order: by crawl time, then id.
  std::vector<std::size_t> crawl;
  crawl.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (read.present[i]) crawl.push_back(i);
  }
  std::sort(crawl.begin(), crawl.end(), [&](std::size_t a, std::size_t b) {
    const int by_time = read.rows[a].crawl_timestamp.compare(read.rows[b].crawl_timestamp);
    return by_time != 0 ? by_time < 0 : read.rows[a].id < read.rows[b].id;
  });
  std::vector<std::size_t> rank(count);
  for (std::size_t k = 0; k < crawl.size(); ++k) rank[crawl[k]] = k;

  // The site checks need only the rows, the joining of the runs' lines only the runs.
  PackedIssueLines site_lines;
  const auto check_site = [&] {
    // Each run's numbers become the session's: a distinct normalised URL of a run is
    // looked up once, a link costs an array read.
    TextTable normalized;
    std::vector<std::vector<std::uint32_t>> to_session(reader_urls.size());
    for (std::size_t r = 0; r < reader_urls.size(); ++r) {
      const UrlNumbers& numbers = reader_urls[r].numbers;
      auto& to = to_session[r];
      to.resize(numbers.count());
      for (std::uint32_t n = 0; n < numbers.count(); ++n) to[n] = normalized.intern(numbers.normalized(n));
      for (std::uint32_t& link : reader_urls[r].links) {
        if (link != UrlNumbers::kNone) link = to[link];
      }
    }
    const auto session_number = [&](std::uint32_t reader, std::uint32_t n) {
      return n == UrlNumbers::kNone ? n : to_session[reader][n];
    };
    std::vector<NumberedPage> site;
    site.reserve(crawl.size());
    for (const std::size_t i : crawl) {
      const PageUrls& u = read.urls[i];
      if (!u.in_site) continue;
      const storage::SessionIssuePage& row = read.rows[i];
      const std::vector<std::uint32_t>& links = reader_urls[u.reader].links;
      site.push_back(NumberedPage{row.url, row.status_code, &row.redirected_to, &read.texts[i].title,
                                  &read.texts[i].description, session_number(u.reader, u.own),
                                  session_number(u.reader, u.redirect),
                                  std::span<const std::uint32_t>(links.data() + u.links_begin, u.links_end - u.links_begin)});
    }
    // Straight into packed lines: a large site has a line for every page whose title
    // another page shares.
    std::uint32_t url = PackedIssueLines::kNone;
    std::string_view last_url;
    check_site_pages(site, normalized.size(), [&](const WarningOutput& w, std::string_view page_url) {
      const WarningView view = view_of(w);
      if (!warning_passes(filter, view, page_url)) return;
      if (url == PackedIssueLines::kNone || page_url != last_url) {
        url = site_lines.url_id(page_url);
        last_url = page_url;
      }
      site_lines.add(view.key, view.severity, url, view.message, view.link);
    });
    // The pages point into what the runs read; let go of it all here.
    site = {};
    read = SessionRead{};
    reader_urls = {};
  };
  // Before the lines are placed, not beside it: what the runs read is let go of first, so
  // the session's rows, URL numbers and placed lines are never held at once. The readers
  // freed it into their threads' arenas, where it would still count as ours.
  check_site();
  platform::release_free_memory();

  // Stored lines in page order, each page's lists by output id, each list in its order,
  // sorted, each line written once into its place; the site checks' lines then merged in
  // after the stored ones they equal.
  std::vector<WarningList> lists;
  std::vector<PackedIssueLines*> sources;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    sources.push_back(&parts[p].lines);
    for (const WarningList& l : parts[p].lists) lists.push_back(WarningList{rank[l.page], l.output_id, p, l.begin, l.end});
  }
  std::sort(lists.begin(), lists.end(), [](const WarningList& a, const WarningList& b) {
    return a.page != b.page ? a.page < b.page : a.output_id < b.output_id;
  });
  std::vector<PackedIssueLines::Run> runs;
  runs.reserve(lists.size());
  for (const WarningList& l : lists) runs.push_back(PackedIssueLines::Run{static_cast<std::uint32_t>(l.part), l.begin, l.end});
  lists = {};
  // The runs' texts go as they are taken, their lines once all are placed: the session's
  // lines are held once, not twice.
  PackedIssueLines stored = PackedIssueLines::merge_sorted_releasing(sources, runs);
  sources = {};
  parts = {};
  // The list outlives the collection (a cache, the base session of a diff while the other
  // is read): held without the room its tables' growing left over.
  if (site_lines.empty()) {
    stored.shrink_to_fit();
    return stored;
  }
  std::vector<std::uint32_t> order(site_lines.size());
  std::iota(order.begin(), order.end(), 0u);
  site_lines.sort(order);
  PackedIssueLines merged = PackedIssueLines::merge(std::move(stored), site_lines);
  merged.shrink_to_fit();
  return merged;
}

storage::DbResult<std::vector<IssueLine>> collect_session_issues(const storage::CrawlDatabase& db,
                                                                 std::string_view session_id,
                                                                 const IssueFilter& filter) {
  auto packed = collect_packed_session_issues(db, session_id, filter);
  if (!packed) return tl::make_unexpected(packed.error());
  return packed->lines();
}

}  // namespace corvane::seo_analyzer::issues
