#include "seo_analyzer/issues/site_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/json_scan.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/page_output.hpp"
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

// A page's stored links: a JSON array of texts, else nothing. Read with the scanner (the
// same strict grammar as the full parser): anything but a text where an element starts
// gives nothing, whether or not the rest would parse.
std::vector<std::string> read_link_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->size() > kMaxRecordJsonBytes) return out;
  platform::JsonScanner sc(*text);
  if (!sc.take('[')) return out;
  if (!sc.take(']')) {
    for (;;) {
      std::string_view raw;
      bool escaped = false;
      if (sc.peek() != '"' || !sc.string(raw, escaped)) return {};
      out.push_back(platform::JsonScanner::decode(raw, escaped));
      if (sc.take(',')) continue;
      if (!sc.take(']')) return {};
      break;
    }
  }
  if (!sc.at_end()) return {};
  return out;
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
class UrlNumbers {
 public:
  static constexpr std::uint32_t kNone = TextTable::kNone;
  std::uint32_t of(std::string_view text) {
    const std::uint32_t raw = raw_.intern(text);
    if (raw == normalized_of_.size()) {
      const auto n = normalize_page_url(text);
      normalized_of_.push_back(n ? normalized_.intern(*n) : kNone);
    }
    return normalized_of_[raw];
  }
  std::uint32_t count() const { return normalized_.size(); }

 private:
  TextTable raw_, normalized_;
  std::vector<std::uint32_t> normalized_of_;  // per raw text
};

struct NumberedPage {
  const SitePage* page;
  std::uint32_t own;  // its normalised URL
};

// The page of each normalised URL, the later page winning.
class PageByUrl {
 public:
  void set(std::uint32_t url, const SitePage* page) {
    if (url == UrlNumbers::kNone) return;
    if (url >= pages_.size()) pages_.resize(url + 1, nullptr);
    pages_[url] = page;
  }
  const SitePage* find(std::uint32_t url) const { return url < pages_.size() ? pages_[url] : nullptr; }

 private:
  std::vector<const SitePage*> pages_;
};

void redirect_chains(const std::vector<NumberedPage>& site, const PageByUrl& by_url, UrlNumbers& urls,
                     const SiteIssueSink& out) {
  std::vector<bool> targets;
  for (const NumberedPage& p : site) {
    if (!is_redirect(p.page->status_code) || !p.page->redirected_to) continue;
    const std::uint32_t n = urls.of(*p.page->redirected_to);
    if (n == UrlNumbers::kNone) continue;
    if (n >= targets.size()) targets.resize(n + 1);
    targets[n] = true;
  }
  for (const NumberedPage& start : site) {
    if (!is_redirect(start.page->status_code)) continue;
    const std::uint32_t own = start.own;
    // A redirect's target never starts a chain.
    if (own == UrlNumbers::kNone || (own < targets.size() && targets[own])) continue;
    std::unordered_set<std::uint32_t> visited{own};
    const std::optional<std::string>* current = &start.page->redirected_to;
    std::size_t hops = 0;
    // Each step adds a new URL to `visited`, so the walk ends within |site| + 1 hops.
    while (current->has_value()) {
      ++hops;
      const std::uint32_t n = urls.of(**current);
      if (n == UrlNumbers::kNone || !visited.insert(n).second) break;
      const SitePage* found = by_url.find(n);
      if (found == nullptr || !is_redirect(found->status_code)) break;
      current = &found->redirected_to;
    }
    if (hops >= 2) {
      report(out, "http.redirect_chain", {{"hops", std::to_string(hops)}, {"target", current->value_or("")}},
             start.page->url);
    }
  }
}

void shared_texts(const std::vector<const SitePage*>& ok, std::optional<std::string> SitePage::*field,
                  std::string_view key, const SiteIssueSink& out) {
  std::unordered_map<std::string_view, std::vector<const SitePage*>> groups;
  std::vector<std::string_view> order;  // first-seen order keeps the output reproducible
  for (const SitePage* p : ok) {
    const auto& text = p->*field;
    if (!text) continue;
    const auto trimmed = platform::trim_white_space(*text);
    if (trimmed.empty()) continue;
    auto& group = groups[trimmed];
    if (group.empty()) order.push_back(trimmed);
    group.push_back(p);
  }
  for (const auto text : order) {
    const auto& group = groups[text];
    if (group.size() < 2) continue;
    // One issue made for the group, reported for each of its pages.
    const WarningOutput made = new_issue_with_params(key, {{"count", std::to_string(group.size() - 1)}});
    for (const SitePage* p : group) out(made, p->url);
  }
}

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

namespace {

void site_checks(const std::vector<SitePage>& pages, const std::optional<std::string>& start_url,
                 const SiteIssueSink& out) {
  const std::optional<std::string> start_host = start_url ? site_host_key(*start_url) : std::nullopt;
  UrlNumbers urls;

  std::vector<NumberedPage> site;
  for (const auto& p : pages) {
    if (p.status_code == 0) continue;
    if (start_host) {
      const auto host = site_host_key(p.url);
      if (!host || *host != *start_host) continue;
    }
    site.push_back(NumberedPage{&p, urls.of(p.url)});
  }

  PageByUrl by_url;
  for (const NumberedPage& p : site) by_url.set(p.own, p.page);

  for (const NumberedPage& n : site) {
    const SitePage* p = n.page;
    if (p->status_code >= 400 && p->status_code <= 499) {
      report(out, "http.client_error", {{"code", std::to_string(p->status_code)}}, p->url);
    } else if (p->status_code >= 500 && p->status_code <= 599) {
      report(out, "http.server_error", {{"code", std::to_string(p->status_code)}}, p->url);
    }
  }

  redirect_chains(site, by_url, urls, out);

  std::vector<const SitePage*> ok;
  // The page (plus one) that last judged each URL: each target once per page.
  std::vector<std::size_t> judged_by;
  for (const NumberedPage& n : site) {
    const SitePage* p = n.page;
    if (!is_ok(p->status_code)) continue;
    ok.push_back(p);
    const std::size_t stamp = ok.size();
    for (const auto& link : p->outgoing_links) {
      const std::uint32_t target_url = urls.of(link);
      if (target_url == UrlNumbers::kNone || target_url == n.own) continue;
      if (target_url >= judged_by.size()) judged_by.resize(std::max<std::size_t>(target_url + 1, judged_by.size() * 2), 0);
      if (judged_by[target_url] == stamp) continue;
      judged_by[target_url] = stamp;
      const SitePage* found = by_url.find(target_url);
      if (found == nullptr) continue;
      const SitePage& target = *found;
      if (is_redirect(target.status_code)) {
        report(out, "link.to_redirect", {{"target", target.url}}, p->url);
      } else if (target.status_code >= 400) {
        report(out, "link.broken_internal", {{"code", std::to_string(target.status_code)}, {"target", target.url}},
               p->url);
      }
    }
  }

  shared_texts(ok, &SitePage::title, "meta.duplicate_title", out);
  shared_texts(ok, &SitePage::description, "meta.duplicate_description", out);
}

}  // namespace

std::vector<IssueLine> run_site_checks(const std::vector<SitePage>& pages, const std::optional<std::string>& start_url) {
  std::vector<IssueLine> out;
  site_checks(pages, start_url,
              [&](const WarningOutput& w, std::string_view url) { out.push_back(issue_line_from_warning(w, url)); });
  return out;
}

namespace {

// What one reader gathers over its run of pages.
struct WarningList {
  std::size_t page;  // the page's place in id order while reading, its crawl rank after
  std::int64_t output_id;
  std::size_t begin, end;  // its lines in the reader's `lines`
};
struct PageTexts {
  std::int64_t analysis_id = -1;  // the newest analysis gives the texts
  std::optional<std::string> title, description;
};
struct ReaderPart {
  PackedIssueLines lines;
  std::vector<WarningList> lists;
  storage::DbResult<void> outcome;
};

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
  std::vector<std::vector<std::string>> links;  // each row's link list, decoded by its run
};

// Reads the rows and outputs of the pages at places [begin, end) of `read.ids`.
void read_run(const storage::CrawlDatabase& db, std::string_view session_id, std::size_t begin, std::size_t end,
              const IssueFilter& filter, SessionRead& read, ReaderPart& part) {
  static constexpr std::string_view kAnalysisTexts[] = {"title", "description"};
  const auto ids_begin = read.ids.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto ids_end = read.ids.begin() + static_cast<std::ptrdiff_t>(end);
  // The place of a page id in this run, or none (a page stored after the ids were read).
  const auto place_of = [&](std::int64_t id) -> std::optional<std::size_t> {
    const auto it = std::lower_bound(ids_begin, ids_end, id);
    if (it == ids_end || *it != id) return std::nullopt;
    return static_cast<std::size_t>(it - read.ids.begin());
  };
  auto rows = storage::load_session_issue_rows(db, session_id, read.ids[begin], read.ids[end - 1]);
  if (!rows) {
    part.outcome = tl::make_unexpected(rows.error());
    return;
  }
  for (auto& row : *rows) {
    if (const auto place = place_of(row.id)) {
      read.rows[*place] = std::move(row);
      read.present[*place] = 1;
      auto& links = read.rows[*place].outgoing_links;
      read.links[*place] = read_link_list(links);
      links.reset();
    }
  }
  part.outcome = storage::visit_session_issue_outputs(db, session_id, read.ids[begin], read.ids[end - 1],
                                                      [&](const storage::SessionIssueOutput& out) {
    const auto place = place_of(out.page_id);
    if (!place || !read.present[*place]) return;
    const storage::SessionIssuePage& row = read.rows[*place];
    if (out.analyzer_name == "complete_analysis") {
      PageTexts& t = read.texts[*place];
      if (out.id < t.analysis_id) return;
      t.analysis_id = out.id;
      // The analysis is many kilobytes of which only two texts are wanted here.
      auto found = platform::top_level_text_members(out.data, kAnalysisTexts, kMaxRecordJsonBytes);
      t.title = std::move(found[0]);
      t.description = std::move(found[1]);
      return;
    }
    if (out.analyzer_name != "warnings") return;
    // Pages answered 300-599 are reported by the site checks instead.
    if (row.status_code >= 300 && row.status_code < 600) return;
    PackedIssueLines& lines = part.lines;
    const std::size_t first_line = lines.size();
    const std::uint32_t url = lines.url_id(row.url);
    const bool stored_form = visit_stored_warnings(out.data, [&](const WarningView& w) {
      if (warning_passes(filter, w, row.url)) lines.add(w.key, w.severity, url, w.message, w.link);
    });
    if (!stored_form) {
      lines.truncate(first_line);
      auto warnings = read_warning_outputs(out.data);
      if (!warnings) return;
      for (const auto& w : *warnings) {
        if (warning_passes(filter, view_of(w), row.url)) lines.add(w, url);
      }
    }
    if (lines.size() != first_line) part.lists.push_back(WarningList{*place, out.id, first_line, lines.size()});
  });
}

// Each reader is a connection and a thread; past eight the shared page cache and the
// final merge gain nothing.
constexpr unsigned kMostReaders = 8;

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
  read.rows.resize(count);
  read.present.resize(count);
  read.texts.resize(count);
  read.links.resize(count);
  const unsigned readers = count == 0 ? 1 : reader_count(options, count);
  std::vector<ReaderPart> parts(readers);
  if (count != 0) {
    // Run r covers the r-th share of the pages in id order.
    const auto bound = [&](unsigned r) { return r * count / readers; };
    std::vector<std::thread> threads;
    std::vector<std::optional<storage::CrawlDatabase>> side(readers);
    for (unsigned r = 0; r < readers; ++r) {
      const auto run = [&, r](const storage::CrawlDatabase& with) {
        read_run(with, session_id, bound(r), bound(r + 1), filter, read, parts[r]);
      };
      if (r + 1 < readers) side[r] = storage::open_side_reader(db);
      if (side[r]) {
        try {
          threads.emplace_back([&, run, r] { run(*side[r]); });
          continue;
        } catch (const std::system_error&) {
          // Read on the calling thread.
        }
      }
      run(db);
    }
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

  auto session = storage::load_crawl_session(db, session_id);
  if (!session) return tl::make_unexpected(session.error());
  std::optional<std::string> start_url;
  if (*session) start_url = (*session)->start_url;

  // The site checks need only the rows and the joining of the runs' lines only the runs:
  // the two go side by side.
  PackedIssueLines site_lines;
  const auto check_site = [&] {
    std::vector<SitePage> pages;
    pages.reserve(crawl.size());
    for (const std::size_t i : crawl) {
      auto& row = read.rows[i];
      SitePage page;
      page.url = std::move(row.url);
      page.status_code = row.status_code;
      page.redirected_to = std::move(row.redirected_to);
      page.outgoing_links = std::move(read.links[i]);
      page.title = std::move(read.texts[i].title);
      page.description = std::move(read.texts[i].description);
      pages.push_back(std::move(page));
    }
    read = SessionRead{};
    // Straight into packed lines: a large site has a line for every page whose title
    // another page shares.
    std::uint32_t url = PackedIssueLines::kNone;
    std::string_view last_url;
    site_checks(pages, start_url, [&](const WarningOutput& w, std::string_view page_url) {
      const WarningView view = view_of(w);
      if (!warning_passes(filter, view, page_url)) return;
      if (url == PackedIssueLines::kNone || page_url != last_url) {
        url = site_lines.url_id(page_url);
        last_url = page_url;
      }
      site_lines.add(view.key, view.severity, url, view.message, view.link);
    });
  };
  std::thread site_thread;
  try {
    site_thread = std::thread(check_site);
  } catch (const std::system_error&) {
    check_site();  // on this thread, before the join
  }

  // Stored lines in page order, each page's lists by output id, each list in its order.
  PackedIssueLines lines = std::move(parts[0].lines);
  std::vector<WarningList> lists;
  for (auto& part : parts) {
    const std::size_t start = &part == &parts[0] ? 0 : lines.append(part.lines);
    for (const WarningList& l : part.lists) {
      lists.push_back(WarningList{rank[l.page], l.output_id, start + l.begin, start + l.end});
    }
    part.lines = PackedIssueLines{};
  }
  std::sort(lists.begin(), lists.end(), [](const WarningList& a, const WarningList& b) {
    return a.page != b.page ? a.page < b.page : a.output_id < b.output_id;
  });
  std::vector<std::uint32_t> order(lines.size());
  std::uint32_t next = 0;
  for (const WarningList& list : lists) {
    for (std::size_t i = list.begin; i < list.end; ++i) order[i] = next++;
  }
  lists = {};
  if (site_thread.joinable()) site_thread.join();

  // The site checks come after every stored line.
  const std::size_t site_start = lines.append(site_lines);
  site_lines = PackedIssueLines{};  // the sort's work space is the larger for a large session
  for (std::size_t i = site_start; i < lines.size(); ++i) order.push_back(next++);
  lines.sort(order);
  return lines;
}

storage::DbResult<std::vector<IssueLine>> collect_session_issues(const storage::CrawlDatabase& db,
                                                                 std::string_view session_id,
                                                                 const IssueFilter& filter) {
  auto packed = collect_packed_session_issues(db, session_id, filter);
  if (!packed) return tl::make_unexpected(packed.error());
  return packed->lines();
}

}  // namespace corvane::seo_analyzer::issues
