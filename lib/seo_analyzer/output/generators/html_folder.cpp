#include "seo_analyzer/output/generators/html_folder.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <array>
#include <cmath>
#include <deque>
#include <system_error>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "seo_analyzer/utils/url_path.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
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

namespace {

constexpr std::array<const char*, 3> kNgramMembers = {"ngrams_1", "ngrams_2", "ngrams_3"};

// The members of an object text in the order the parsed object lists them, when its
// names already come in strictly ascending byte order without escapes (as the stored
// records write them); false otherwise, and the caller reads the parsed object.
bool sorted_members(std::string_view text, std::vector<std::pair<std::string_view, std::string_view>>& out) {
  out.clear();
  platform::JsonScanner scan(text);
  if (!scan.take('{')) return false;
  if (scan.take('}')) return true;
  std::string_view last;
  for (;;) {
    std::string_view name;
    bool escaped = false;
    if (!scan.string(name, escaped) || escaped || !scan.take(':')) return false;
    if (!out.empty() && !(last < name)) return false;
    scan.peek();  // past the blanks before the value
    const std::size_t from = scan.pos();
    if (!scan.skip_value()) return false;
    out.emplace_back(name, text.substr(from, scan.pos() - from));
    last = name;
    if (scan.take(',')) continue;
    return scan.take('}');
  }
}

bool integer_token(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }

// A number token read as the parsed value reads it: an integer that fits 64 bits as that
// integer, anything else as a double. None for what is no number.
struct TokenNumber {
  bool non_negative_integer = false;
  std::uint64_t integer = 0;
  double value = 0.0;
};
std::optional<TokenNumber> token_number(std::string_view token) {
  if (token.empty() || !(token.front() == '-' || (token.front() >= '0' && token.front() <= '9'))) return std::nullopt;
  const char* first = token.data();
  const char* last = token.data() + token.size();
  TokenNumber n;
  if (integer_token(token)) {
    if (token.front() == '-') {
      std::int64_t v = 0;
      if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        n.non_negative_integer = v >= 0;
        n.integer = static_cast<std::uint64_t>(v);
        n.value = static_cast<double>(v);
        return n;
      }
    } else {
      std::uint64_t v = 0;
      if (const auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        n.non_negative_integer = true;
        n.integer = v;
        n.value = static_cast<double>(v);
        return n;
      }
    }
  }
  if (const auto r = std::from_chars(first, last, n.value); r.ptr != last) return std::nullopt;
  return n;
}

// Saturating, so that a bound stays a bound.
void add_saturating(std::uint32_t& to, std::uint64_t n) {
  to = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{to} + n, 0xFFFFFFFFu));
}

}  // namespace

// Upper bounds per hashed term: each term adds to two slots of one cache line, and its
// bound is the smaller slot (other terms only ever add to a slot).
struct SiteKeywordTally::Bounds {
  static constexpr std::size_t kTotalLines = std::size_t{1} << 20;  // 64 MB of totals
  static constexpr std::size_t kSmallLines = std::size_t{1} << 16;  // 4 MB of heading counts, 4 MB of weights
  struct alignas(64) Counts {
    std::array<std::uint32_t, 16> slot{};
  };
  struct alignas(64) Weights {
    std::array<double, 8> slot;
  };
  std::vector<Counts> totals = std::vector<Counts>(kTotalLines);
  std::vector<Counts> headings = std::vector<Counts>(kSmallLines);
  std::vector<Weights> weights = std::vector<Weights>(kSmallLines, Weights{{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL,
                                                                             -HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL}});

  struct Place {
    std::size_t line;
    unsigned a, b;
  };
  static Place place(std::uint64_t hash, std::size_t lines, unsigned per_line) {
    const auto a = static_cast<unsigned>((hash >> 32) % per_line);
    auto b = static_cast<unsigned>((hash >> 40) % per_line);
    if (b == a) b = (a + 1) % per_line;
    return {static_cast<std::size_t>(hash & (lines - 1)), a, b};
  }
  static std::uint64_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  void add_total(std::uint64_t h, std::uint64_t n) {
    const auto p = place(h, kTotalLines, 16);
    add_saturating(totals[p.line].slot[p.a], n);
    add_saturating(totals[p.line].slot[p.b], n);
  }
  void add_heading(std::uint64_t h, std::uint64_t n) {
    const auto p = place(h ^ (h >> 17), kSmallLines, 16);
    add_saturating(headings[p.line].slot[p.a], n);
    add_saturating(headings[p.line].slot[p.b], n);
  }
  void add_weight(std::uint64_t h, double w) {
    const auto p = place(h ^ (h >> 17), kSmallLines, 8);
    auto& line = weights[p.line].slot;
    line[p.a] = std::max(line[p.a], w);
    line[p.b] = std::max(line[p.b], w);
  }
  // An upper bound of the final score of a term: the base is at most (ln N + 0.1) times
  // the total (one page, largest = total) or 0.3 ln 2 + 0.7 times it (over half the pages).
  double score_bound(std::uint64_t h, double factor) const {
    const auto t = place(h, kTotalLines, 16);
    const double total = std::min(totals[t.line].slot[t.a], totals[t.line].slot[t.b]);
    if (total == 0) return 0.0;
    const auto hp = place(h ^ (h >> 17), kSmallLines, 16);
    const double heads = std::min(headings[hp.line].slot[hp.a], headings[hp.line].slot[hp.b]);
    const auto wp = place(h ^ (h >> 17), kSmallLines, 8);
    const double weight = std::max(0.0, std::min(weights[wp.line].slot[wp.a], weights[wp.line].slot[wp.b]));
    return factor * total * (1.0 + heads * 0.2 + weight * 0.15) * (1.0 + 1e-9);
  }
};

SiteKeywordTally::SiteKeywordTally(std::size_t limit, KeywordTallyLimits limits) : limit_(limit), limits_(limits) {}
SiteKeywordTally::~SiteKeywordTally() = default;

void SiteKeywordTally::add_page(std::span<const nlohmann::json> analyses) {
  ++pages_;
  for (const auto& v : analyses) {
    if (!v.is_object()) continue;
    for (const char* member : kNgramMembers) {
      const auto it = v.find(member);
      if (it == v.end() || !it->is_object()) continue;
      for (const auto& [name, count] : it->items()) {
        if (is_non_negative_integer(count)) ngram(name, static_cast<std::uint32_t>(count.get<std::uint64_t>()));
      }
    }
    if (const auto it = v.find("heading_counts"); it != v.end() && it->is_object()) {
      for (const auto& [name, count] : it->items()) {
        if (is_non_negative_integer(count)) heading(name, static_cast<std::uint32_t>(count.get<std::uint64_t>()));
      }
    }
    if (const auto it = v.find("early_position_weight"); it != v.end() && it->is_object()) {
      for (const auto& [name, weight] : it->items()) {
        if (weight.is_number()) early(name, weight.get<double>());
      }
    }
  }
}

void SiteKeywordTally::add_page_texts(std::span<const std::string_view> analyses) {
  ++pages_;
  static constexpr std::array<std::string_view, 5> kNames = {"ngrams_1", "ngrams_2", "ngrams_3", "heading_counts",
                                                             "early_position_weight"};
  std::vector<std::pair<std::string_view, std::string_view>> members;
  for (const auto text : analyses) {
    const auto found = stored_members(text, kNames);
    if (!found) continue;
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      const auto& raw = (*found)[k];
      if (!raw || raw->empty() || raw->front() != '{') continue;
      // Names are read in the parsed object's order; an object whose names come in
      // another order, repeat or hold escapes is read parsed.
      std::optional<nlohmann::json> parsed;
      if (!sorted_members(*raw, members)) {
        parsed = parse_member(raw);
        members.clear();
        if (!parsed || !parsed->is_object()) continue;
      }
      auto one = [&](std::string_view name, const auto& count_of, const auto& weight_of) {
        if (k < 3) {
          if (const auto c = count_of()) ngram(name, static_cast<std::uint32_t>(*c));
        } else if (k == 3) {
          if (const auto c = count_of()) heading(name, static_cast<std::uint32_t>(*c));
        } else if (const auto w = weight_of()) {
          early(name, *w);
        }
      };
      if (parsed) {
        for (const auto& [name, value] : parsed->items()) {
          one(
              name,
              [&]() -> std::optional<std::uint64_t> {
                if (!is_non_negative_integer(value)) return std::nullopt;
                return value.template get<std::uint64_t>();
              },
              [&]() -> std::optional<double> {
                if (!value.is_number()) return std::nullopt;
                return value.template get<double>();
              });
        }
        continue;
      }
      for (const auto& [name, token] : members) {
        const auto n = token_number(token);
        one(
            name,
            [&]() -> std::optional<std::uint64_t> {
              if (!n || !n->non_negative_integer) return std::nullopt;
              return n->integer;
            },
            [&]() -> std::optional<double> {
              if (!n) return std::nullopt;
              return n->value;
            });
      }
    }
  }
}

void SiteKeywordTally::ngram(std::string_view name, std::uint32_t count) {
  if (mode_ == Mode::bounds) {
    bounds_->add_total(Bounds::hash(name), count);
    return;
  }
  Term* t = entry(name);
  if (t == nullptr) return;
  if (!t->ordered) {
    t->ordered = true;
    order_.push_back(static_cast<std::uint32_t>(t - terms_.data()));
  }
  t->total += count;
  t->largest = std::max(t->largest, count);
  if (t->last_page != pages_) {
    t->last_page = pages_;
    ++t->df;
  }
  if (mode_ == Mode::exact && limit_ != static_cast<std::size_t>(-1) && terms_.size() > limits_.exact_terms) {
    to_bounds();
  } else if (mode_ == Mode::candidates && terms_.size() > limits_.candidate_terms) {
    prune();
  }
}

void SiteKeywordTally::heading(std::string_view name, std::uint32_t count) {
  if (mode_ == Mode::bounds) {
    bounds_->add_heading(Bounds::hash(name), count);
    return;
  }
  if (Term* t = entry(name)) t->headings += count;
}

void SiteKeywordTally::early(std::string_view name, double weight) {
  if (mode_ != Mode::candidates) least_early_ = std::min(least_early_, weight);
  if (mode_ == Mode::bounds) {
    bounds_->add_weight(Bounds::hash(name), weight);
    return;
  }
  if (Term* t = entry(name)) {
    t->early = t->has_early ? std::max(t->early, weight) : weight;
    t->has_early = true;
  }
}

SiteKeywordTally::Term* SiteKeywordTally::entry(std::string_view name) {
  const std::uint64_t h = Bounds::hash(name);
  const std::size_t slot = find(name, h);
  if (!index_.empty() && index_[slot] != 0) return &terms_[(index_[slot] & 0xFFFFFFFFu) - 1];
  if (mode_ == Mode::candidates && has_threshold_ && bounds_->score_bound(h, bound_factor_) < threshold_) return nullptr;
  return &insert(name, h, slot);
}

std::size_t SiteKeywordTally::find(std::string_view name, std::uint64_t hash) const {
  if (index_.empty()) return 0;
  const std::size_t mask = index_.size() - 1;
  const std::uint64_t tag = hash >> 32;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const std::uint64_t s = index_[i];
    if (s == 0) return i;
    if ((s >> 32) == tag && terms_[(s & 0xFFFFFFFFu) - 1].name == name) return i;
  }
}

void SiteKeywordTally::grow_index() {
  std::vector<std::uint64_t> old = std::move(index_);
  index_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const std::size_t mask = index_.size() - 1;
  for (const std::uint64_t s : old) {
    if (s == 0) continue;
    const std::uint64_t h = Bounds::hash(terms_[(s & 0xFFFFFFFFu) - 1].name);
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = s;
  }
}

SiteKeywordTally::Term& SiteKeywordTally::insert(std::string_view name) {
  const std::uint64_t h = Bounds::hash(name);
  return insert(name, h, find(name, h));
}

SiteKeywordTally::Term& SiteKeywordTally::insert(std::string_view name, std::uint64_t hash, std::size_t slot) {
  // At most half the slots are taken, so that a probe ends soon.
  if (index_.empty() || 2 * (terms_.size() + 1) > index_.size()) {
    grow_index();
    slot = find(name, hash);
  }
  // The names live in blocks that never move, so the entries can hold views of them.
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
  index_[slot] = (hash >> 32) << 32 | (std::uint64_t{id} + 1);
  return terms_.back();
}

void SiteKeywordTally::clear_terms() {
  blocks_ = {};
  terms_ = {};
  index_ = {};
  order_ = {};
}

double SiteKeywordTally::lower_bound(const Term& t) const {
  // The base is at least ln 2 (df at most half the pages) or 0.7 (more) times the total;
  // counts and heading counts only grow, the early weight only rises.
  const double weight = t.has_early ? t.early : std::min(0.0, least_early_);
  const double multiplier = 1.0 + t.headings * 0.2 + weight * 0.15;
  if (multiplier <= 0) return -HUGE_VAL;
  return 0.693 * t.total * multiplier * (1.0 - 1e-9);
}

std::optional<double> SiteKeywordTally::threshold_from_terms() const {
  if (limit_ == 0) return std::nullopt;
  std::vector<double> lows;
  lows.reserve(order_.size());
  for (const std::uint32_t id : order_) lows.push_back(lower_bound(terms_[id]));
  if (lows.size() < limit_) return std::nullopt;
  std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(limit_ - 1), lows.end(),
                   std::greater<>());
  return lows[limit_ - 1];
}

void SiteKeywordTally::to_bounds() {
  bounds_ = std::make_unique<Bounds>();
  for (const Term& t : terms_) {
    const auto h = Bounds::hash(t.name);
    bounds_->add_total(h, t.total);
    bounds_->add_heading(h, t.headings);
    if (t.has_early) bounds_->add_weight(h, t.early);
  }
  // The figures so far only grow: their limit-th best lower bound is one of the final
  // scores' too, unless a weight below the least met so far comes later.
  if (const auto t = threshold_from_terms()) {
    threshold_ = *t;
    has_threshold_ = true;
    early_at_threshold_ = least_early_;
  }
  clear_terms();
  mode_ = Mode::bounds;
}

void SiteKeywordTally::begin_second_pass() {
  if (mode_ != Mode::bounds) return;
  if (has_threshold_ && least_early_ < early_at_threshold_) has_threshold_ = false;
  const double n = static_cast<double>(pages_);
  bound_factor_ = std::max(std::log(n) + 0.1, 0.3 * std::log(2.0) + 0.7);
  pages_ = 0;
  mode_ = Mode::candidates;
}

void SiteKeywordTally::prune() {
  if (const auto t = threshold_from_terms(); t && (!has_threshold_ || *t > threshold_)) {
    threshold_ = *t;
    has_threshold_ = true;
  }
  // The entries kept are copied, in the order they were made, into fresh storage.
  std::vector<Term> old_terms = std::move(terms_);
  std::vector<std::uint32_t> old_order = std::move(order_);
  std::deque<std::string> old_blocks = std::move(blocks_);
  clear_terms();
  std::vector<std::uint32_t> renumbered(old_terms.size(), static_cast<std::uint32_t>(-1));
  for (std::size_t id = 0; id < old_terms.size(); ++id) {
    const Term& t = old_terms[id];
    if (has_threshold_ && bounds_->score_bound(Bounds::hash(t.name), bound_factor_) < threshold_) continue;
    Term& kept = insert(t.name);
    const std::string_view name = kept.name;
    kept = t;
    kept.name = name;
    renumbered[id] = static_cast<std::uint32_t>(&kept - terms_.data());
  }
  for (const std::uint32_t id : old_order) {
    if (renumbered[id] != static_cast<std::uint32_t>(-1)) order_.push_back(renumbered[id]);
  }
  // Prune again only once the entries have doubled, so that the copying stays linear.
  limits_.candidate_terms = std::max(limits_.candidate_terms, 2 * terms_.size());
}

std::vector<KeywordScore> SiteKeywordTally::scores() const {
  if (mode_ == Mode::bounds) return {};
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
  if (ranked.size() > limit_) ranked.resize(limit_);
  std::vector<KeywordScore> out;
  out.reserve(ranked.size());
  for (const auto& [score, id] : ranked) out.push_back({std::string(terms_[id].name), score});
  return out;
}

std::optional<nlohmann::json> parse_analysis_without_ngrams(std::string_view text) {
  if (!platform::check_json_text(text)) return std::nullopt;
  // Member names of the top-level object come at depth 1; returning false drops the member.
  const auto drop = [](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key || depth != 1 || !parsed.is_string()) return true;
    const auto& name = parsed.get_ref<const std::string&>();
    return !(name == "ngrams_1" || name == "ngrams_2" || name == "ngrams_3");
  };
  json v = json::parse(text.begin(), text.end(), drop, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::vector<KeywordScore> page_keyword_scores_of_text(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames = {"ngrams_1", "ngrams_2", "ngrams_3"};
  const auto found = stored_members(text, kNames);
  if (!found) return {};
  std::vector<std::pair<std::string_view, double>> list;
  std::deque<json> parsed;  // maps read parsed, which the list's names point into
  std::vector<std::pair<std::string_view, std::string_view>> members;
  for (const auto& raw : *found) {
    if (!raw || raw->empty() || raw->front() != '{') continue;
    if (sorted_members(*raw, members)) {
      for (const auto& [name, token] : members) {
        if (const auto n = token_number(token); n && n->non_negative_integer)
          list.emplace_back(name, static_cast<double>(n->integer));
      }
      continue;
    }
    auto map = parse_member(raw);
    if (!map || !map->is_object()) continue;
    parsed.push_back(std::move(*map));
    for (const auto& [name, count] : parsed.back().items()) {
      if (is_non_negative_integer(count)) list.emplace_back(name, static_cast<double>(count.get<std::uint64_t>()));
    }
  }
  // As page_keyword_scores: highest count first, ties in n-gram size then name order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (list.size() > 50) list.resize(50);
  std::vector<KeywordScore> out;
  out.reserve(list.size());
  for (const auto& [name, score] : list) out.push_back({std::string(name), score});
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
  // The built-in index shows the first rows only; a replaced index template gets them all.
  std::error_code ec;
  const bool own_index = templates_dir && std::filesystem::is_regular_file(*templates_dir / "index_file.html", ec);
  SiteKeywordTally keywords(own_index ? static_cast<std::size_t>(-1) : kBuiltInIndexKeywords);
  std::vector<PageSummary> summaries;
  std::uint64_t total_issues = 0;
  PageFileNames names;
  std::vector<std::string_view> texts;
  auto written = pages.each([&](const PageWithOutputs& p) -> ReportResult {
    texts.clear();
    for (const auto& row : p.outputs) {
      if (row.analyzer_name == "complete_analysis") texts.push_back(row.output_data);
    }
    keywords.add_page_texts(texts);
    // The page file reads the first analysis that is a JSON value; its n-gram maps only
    // give the page's keyword rows, read from the text.
    std::optional<json> analysis;
    std::vector<KeywordScore> page_keywords;
    for (const auto text : texts) {
      if ((analysis = parse_analysis_without_ngrams(text))) {
        page_keywords = page_keyword_scores_of_text(text);
        break;
      }
    }
    const json* origin = nullptr;
    if (!p.page.is_site_step_row()) {
      if (const auto it = origins->find(p.page.url); it != origins->end()) origin = &it->second;
    }
    const std::string name = names.name_for(p.page);
    const auto file = pages_dir / (name + ".html");
    if (auto r = render_page_file(*templates, file, p, analysis ? &*analysis : nullptr, origin,
                                  analysis ? &page_keywords : nullptr);
        !r)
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

  // A session with more distinct n-grams than the table holds is read once more, for
  // the analyses alone.
  if (keywords.needs_second_pass()) {
    keywords.begin_second_pass();
    storage::PageReadParts parts;
    parts.html = false;
    parts.output_names = {"complete_analysis"};
    std::vector<std::string_view> texts;
    auto read = pages.each(parts, [&](const PageWithOutputs& p) -> ReportResult {
      texts.clear();
      for (const auto& row : p.outputs) {
        if (row.analyzer_name == "complete_analysis") texts.push_back(row.output_data);
      }
      keywords.add_page_texts(texts);
      return {};
    });
    if (!read) return read;
  }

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
  json kw = json::array();
  for (const auto& k : keywords.scores()) kw.push_back(keyword_score_json(k));
  ctx["keyword_analysis"] = std::move(kw);

  auto index = templates->render("index_file.html", ctx);
  if (!index) return tl::unexpected(ReportError{index.error().display()});
  return write_whole_file((folder / "index.html").string(), *index);
}

}  // namespace corvane::seo_analyzer::output
