#include "seo_analyzer/issues/site_checks.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

void report(std::vector<IssueLine>& out, std::string_view key, const MessageParams& params, std::string_view url) {
  out.push_back(issue_line_from_warning(new_issue_with_params(key, params), url));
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

void redirect_chains(const std::vector<const SitePage*>& site,
                     const std::unordered_map<std::string, const SitePage*>& by_url, std::vector<IssueLine>& out) {
  std::unordered_set<std::string> targets;
  for (const SitePage* p : site) {
    if (!is_redirect(p->status_code) || !p->redirected_to) continue;
    if (auto n = normalize_page_url(*p->redirected_to)) targets.insert(std::move(*n));
  }
  for (const SitePage* start : site) {
    if (!is_redirect(start->status_code)) continue;
    auto own = normalize_page_url(start->url);
    if (!own || targets.count(*own) != 0) continue;  // a redirect's target never starts a chain
    std::unordered_set<std::string> visited{*own};
    const std::optional<std::string>* current = &start->redirected_to;
    std::size_t hops = 0;
    // Each step adds a new URL to `visited`, so the walk ends within |site| + 1 hops.
    while (current->has_value()) {
      ++hops;
      auto n = normalize_page_url(**current);
      if (!n || !visited.insert(*n).second) break;
      const auto found = by_url.find(*n);
      if (found == by_url.end() || !is_redirect(found->second->status_code)) break;
      current = &found->second->redirected_to;
    }
    if (hops >= 2) {
      report(out, "http.redirect_chain", {{"hops", std::to_string(hops)}, {"target", current->value_or("")}},
             start->url);
    }
  }
}

void shared_texts(const std::vector<const SitePage*>& ok, std::optional<std::string> SitePage::*field,
                  std::string_view key, std::vector<IssueLine>& out) {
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
    const std::string count = std::to_string(group.size() - 1);
    for (const SitePage* p : group) report(out, key, {{"count", count}}, p->url);
  }
}

// Stored outputs read on a thread of their own while the calling thread goes on
// stepping through SQLite's rows: checking and decoding the texts costs about as much as
// reading them. Each text is copied into a batch, the batches go to the thread in the
// order added and come back empty (a few at a time, so memory stays a few batches
// whatever the session's size), and `read` sees the outputs in the order added, on
// that one thread, until `finish` returns; the output's analyzer name is not passed on.
// When no thread can be started `read` runs at once on the caller's.
class OutputReader {
 public:
  using Read = std::function<void(const storage::SessionIssueOutput&)>;

  explicit OutputReader(Read read) : read_(std::move(read)) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Read on the calling thread.
    }
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { finish(); }

  void add(const storage::SessionIssueOutput& out) {
    if (!worker_.joinable()) {
      read_(out);
      return;
    }
    if (!filling_) filling_ = take_empty();
    Batch& batch = *filling_;
    if (batch.used == batch.items.size()) batch.items.emplace_back();
    Item& item = batch.items[batch.used++];
    item.out = out;
    item.out.analyzer_name = {};
    item.data.assign(out.data);
    item.has_row = out.row != nullptr;
    if (item.has_row) {
      item.row.id = out.row->id;
      item.row.url.assign(out.row->url);
      item.row.status_code = out.row->status_code;
    }
    if (batch.used == kBatchItems) hand_over();
  }

  // Returns once every output added has been read.
  void finish() {
    if (!worker_.joinable()) return;
    if (filling_ && filling_->used > 0) hand_over();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

 private:
  static constexpr std::size_t kBatchItems = 16;
  static constexpr std::size_t kBatches = 4;
  // A copy of everything `read` may look at: the row's id, URL and status (the rest of
  // the row stays empty), the output's id and data. The buffers keep their capacity
  // from batch to batch.
  struct Item {
    storage::SessionIssueOutput out;
    storage::SessionIssuePage row;
    bool has_row = false;
    std::string data;
  };
  struct Batch {
    std::vector<Item> items;
    std::size_t used = 0;
  };

  std::unique_ptr<Batch> take_empty() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (made_ < kBatches) {
      ++made_;
      return std::make_unique<Batch>();
    }
    changed_.wait(lock, [&] { return !empty_.empty(); });
    auto batch = std::move(empty_.back());
    empty_.pop_back();
    return batch;
  }

  void hand_over() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full_.push_back(std::move(filling_));
    }
    changed_.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !full_.empty() || done_; });
      if (full_.empty()) return;
      auto batch = std::move(full_.front());
      full_.pop_front();
      lock.unlock();
      for (std::size_t i = 0; i < batch->used; ++i) {
        Item& item = batch->items[i];
        storage::SessionIssueOutput out = item.out;
        out.row = item.has_row ? &item.row : nullptr;
        out.data = item.data;
        read_(out);
      }
      batch->used = 0;
      lock.lock();
      empty_.push_back(std::move(batch));
      changed_.notify_all();
    }
  }

  Read read_;
  std::unique_ptr<Batch> filling_;  // the caller's
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Batch>> full_;
  std::vector<std::unique_ptr<Batch>> empty_;
  std::size_t made_ = 0;
  bool done_ = false;
  std::thread worker_;
};

}  // namespace

bool passes(const IssueFilter& filter, const IssueLine& line) {
  if (filter.min_severity && line.severity < *filter.min_severity) return false;
  if (filter.key && line.key != *filter.key) return false;
  if (filter.category && line.category != *filter.category) return false;
  if (filter.url_prefix && line.url.compare(0, filter.url_prefix->size(), *filter.url_prefix) != 0) return false;
  return true;
}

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
  std::vector<IssueLine> out;
  const std::optional<std::string> start_host = start_url ? site_host_key(*start_url) : std::nullopt;

  std::vector<const SitePage*> site;
  for (const auto& p : pages) {
    if (p.status_code == 0) continue;
    if (start_host) {
      const auto host = site_host_key(p.url);
      if (!host || *host != *start_host) continue;
    }
    site.push_back(&p);
  }

  std::unordered_map<std::string, const SitePage*> by_url;
  for (const SitePage* p : site) {
    if (auto n = normalize_page_url(p->url)) by_url[std::move(*n)] = p;  // the later page wins
  }

  for (const SitePage* p : site) {
    if (p->status_code >= 400 && p->status_code <= 499) {
      report(out, "http.client_error", {{"code", std::to_string(p->status_code)}}, p->url);
    } else if (p->status_code >= 500 && p->status_code <= 599) {
      report(out, "http.server_error", {{"code", std::to_string(p->status_code)}}, p->url);
    }
  }

  redirect_chains(site, by_url, out);

  std::vector<const SitePage*> ok;
  for (const SitePage* p : site) {
    if (is_ok(p->status_code)) ok.push_back(p);
  }

  for (const SitePage* p : ok) {
    const auto own = normalize_page_url(p->url);
    std::unordered_set<std::string> judged;
    for (const auto& link : p->outgoing_links) {
      auto n = normalize_page_url(link);
      if (!n || (own && *n == *own)) continue;
      if (!judged.insert(*n).second) continue;
      const auto found = by_url.find(*n);
      if (found == by_url.end()) continue;
      const SitePage& target = *found->second;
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
  return out;
}

storage::DbResult<std::vector<IssueLine>> collect_session_issues(const storage::CrawlDatabase& db,
                                                                 std::string_view session_id,
                                                                 const IssueFilter& filter) {
  // The session's pages without their HTML; their two outputs are read where SQLite
  // holds them, in no set order, each kind on a thread of its own (OutputReader). A
  // warning list becomes its lines at once (URL set, filter applied) in one flat vector;
  // `lists` remembers which page and output each run of lines came from, and the lines
  // take the order of the stored rows only as the tie-break of the final sort, so no
  // line is moved more than once on the way.
  struct PageTexts {
    std::int64_t analysis_id = -1;  // the newest analysis gives the texts
    std::optional<std::string> title, description;
  };
  struct WarningList {
    std::size_t page;
    std::int64_t output_id;
    std::uint32_t begin, end;  // its lines in `lines`
  };
  std::vector<PageTexts> texts;
  std::vector<IssueLine> lines;
  std::vector<WarningList> lists;
  std::size_t warning_lists_read = 0;
  OutputReader analyses([&](const storage::SessionIssueOutput& out) {
    static constexpr std::string_view kAnalysisTexts[] = {"title", "description"};
    if (texts.size() <= out.page) texts.resize(std::max(out.page + 1, out.page_count));
    PageTexts& page = texts[out.page];
    if (out.id < page.analysis_id) return;
    page.analysis_id = out.id;
    // The analysis is many kilobytes of which only two texts are wanted here.
    auto found = platform::top_level_text_members(out.data, kAnalysisTexts, kMaxRecordJsonBytes);
    page.title = std::move(found[0]);
    page.description = std::move(found[1]);
  });
  OutputReader warning_lists([&](const storage::SessionIssueOutput& out) {
    ++warning_lists_read;
    auto warnings = read_warning_outputs(out.data);
    if (!warnings) return;
    if (lines.capacity() - lines.size() < warnings->size()) {
      // Grown to what the lists so far promise for the whole session rather than by
      // doubling: each fresh block of megabytes costs its page faults.
      const std::size_t need = lines.size() + warnings->size();
      const std::size_t expected = need * std::max(out.page_count, warning_lists_read) / warning_lists_read;
      lines.reserve(std::max({expected + expected / 8, need + need / 2, std::size_t{16}}));
    }
    const auto begin = static_cast<std::uint32_t>(lines.size());
    for (auto& w : *warnings) {
      IssueLine line = issue_line_from_warning(std::move(w), out.row->url);
      if (passes(filter, line)) lines.push_back(std::move(line));
    }
    const auto end = static_cast<std::uint32_t>(lines.size());
    if (end != begin) lists.push_back(WarningList{out.page, out.id, begin, end});
  });
  const auto visit = [&](const storage::SessionIssueOutput& out) {
    if (out.analyzer_name == "complete_analysis") {
      analyses.add(out);
    } else if (out.analyzer_name == "warnings") {
      // Pages answered 300-599 are reported by the site checks instead.
      const std::int32_t status = out.row->status_code;
      if (status < 300 || status >= 600) warning_lists.add(out);
    }
  };
  auto rows = storage::load_session_issue_pages(db, session_id, visit);
  analyses.finish();
  warning_lists.finish();
  if (!rows) return tl::make_unexpected(rows.error());
  texts.resize(rows->size());

  // Stored lines in page order, each page's lists by output id, each list in its order.
  std::sort(lists.begin(), lists.end(), [](const WarningList& a, const WarningList& b) {
    return a.page != b.page ? a.page < b.page : a.output_id < b.output_id;
  });
  std::vector<std::uint32_t> order(lines.size());
  std::uint32_t next = 0;
  for (const WarningList& list : lists) {
    for (std::uint32_t i = list.begin; i < list.end; ++i) order[i] = next++;
  }

  std::vector<SitePage> pages;
  pages.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto& row = (*rows)[i];
    SitePage page;
    page.url = std::move(row.url);
    page.status_code = row.status_code;
    page.redirected_to = std::move(row.redirected_to);
    page.outgoing_links = read_link_list(row.outgoing_links);
    page.title = std::move(texts[i].title);
    page.description = std::move(texts[i].description);
    pages.push_back(std::move(page));
  }

  auto session = storage::load_crawl_session(db, session_id);
  if (!session) return tl::make_unexpected(session.error());
  std::optional<std::string> start_url;
  if (*session) start_url = (*session)->start_url;

  // The site checks come after every stored line.
  for (auto& line : run_site_checks(pages, start_url)) {
    if (!passes(filter, line)) continue;
    lines.push_back(std::move(line));
    order.push_back(next++);
  }
  sort_lines_by(lines, order);
  return lines;
}

}  // namespace corvane::seo_analyzer::issues
