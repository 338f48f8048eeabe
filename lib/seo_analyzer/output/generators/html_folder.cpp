#include "seo_analyzer/output/generators/html_folder.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <array>
#include <cmath>
#include <deque>
#include <exception>
#include <system_error>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// A number token read as the parsed value reads it. None for what is no number.
struct TokenNumber {
  bool non_negative_integer = false;
  std::uint64_t integer = 0;
  double value = 0.0;
};
std::optional<TokenNumber> token_number(std::string_view token) {
  const auto n = platform::read_json_number(token);
  if (!n) return std::nullopt;
  TokenNumber out;
  out.value = n->value;
  if (n->kind == platform::JsonNumber::Kind::unsigned_integer) {
    out.non_negative_integer = true;
    out.integer = n->unsigned_value;
  } else if (n->kind == platform::JsonNumber::Kind::signed_integer && n->signed_value >= 0) {
    out.non_negative_integer = true;
    out.integer = static_cast<std::uint64_t>(n->signed_value);
  }
  return out;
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
  // A tally of one hash share of the terms needs that share of the lines for the same
  // load: the share is picked by bits that place() does not use.
  explicit Bounds(std::size_t share_of)
      : total_lines(std::max<std::size_t>(kTotalLines / std::max<std::size_t>(share_of, 1), 1024)),
        small_lines(std::max<std::size_t>(kSmallLines / std::max<std::size_t>(share_of, 1), 64)) {}
  std::size_t total_lines, small_lines;
  std::vector<Counts> totals = std::vector<Counts>(total_lines);
  std::vector<Counts> headings = std::vector<Counts>(small_lines);
  std::vector<Weights> weights = std::vector<Weights>(small_lines, Weights{{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL,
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
    const auto p = place(h, total_lines, 16);
    add_saturating(totals[p.line].slot[p.a], n);
    add_saturating(totals[p.line].slot[p.b], n);
  }
  void add_heading(std::uint64_t h, std::uint64_t n) {
    const auto p = place(h ^ (h >> 17), small_lines, 16);
    add_saturating(headings[p.line].slot[p.a], n);
    add_saturating(headings[p.line].slot[p.b], n);
  }
  void add_weight(std::uint64_t h, double w) {
    const auto p = place(h ^ (h >> 17), small_lines, 8);
    auto& line = weights[p.line].slot;
    line[p.a] = std::max(line[p.a], w);
    line[p.b] = std::max(line[p.b], w);
  }
  // An upper bound of the final score of a term: the base is at most (ln N + 0.1) times
  // the total (one page, largest = total) or 0.3 ln 2 + 0.7 times it (over half the pages).
  double score_bound(std::uint64_t h, double factor) const {
    const auto t = place(h, total_lines, 16);
    const double total = std::min(totals[t.line].slot[t.a], totals[t.line].slot[t.b]);
    if (total == 0) return 0.0;
    const auto hp = place(h ^ (h >> 17), small_lines, 16);
    const double heads = std::min(headings[hp.line].slot[hp.a], headings[hp.line].slot[hp.b]);
    const auto wp = place(h ^ (h >> 17), small_lines, 8);
    const double weight = std::max(0.0, std::min(weights[wp.line].slot[wp.a], weights[wp.line].slot[wp.b]));
    return factor * total * (1.0 + heads * 0.2 + weight * 0.15) * (1.0 + 1e-9);
  }
};

SiteKeywordTally::SiteKeywordTally(std::size_t limit, KeywordTallyLimits limits) : limit_(limit), limits_(limits) {}
SiteKeywordTally::~SiteKeywordTally() = default;

void SiteKeywordTally::add_page(std::span<const nlohmann::json> analyses) {
  ++pages_;
  std::uint32_t at = 0;
  for (const auto& v : analyses) {
    if (!v.is_object()) continue;
    for (const char* member : kNgramMembers) {
      const auto it = v.find(member);
      if (it == v.end() || !it->is_object()) continue;
      for (const auto& [name, count] : it->items()) {
        if (is_non_negative_integer(count)) ngram(name, static_cast<std::uint32_t>(count.get<std::uint64_t>()), at++);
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

void read_keyword_figures(std::span<const std::string_view> analyses, PageKeywordFigures& out) {
  out.figures.clear();
  out.kept.clear();
  static constexpr std::array<std::string_view, 5> kNames = {"ngrams_1", "ngrams_2", "ngrams_3", "heading_counts",
                                                             "early_position_weight"};
  std::vector<std::pair<std::string_view, std::string_view>> members;
  auto add = [&](KeywordFigure::Kind kind, std::string_view name, double value) {
    out.figures.push_back({name, value, static_cast<std::uint32_t>(out.figures.size()), kind});
  };
  for (const auto text : analyses) {
    const auto found = stored_members(text, kNames);
    if (!found) continue;
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      const auto& raw = (*found)[k];
      if (!raw || raw->empty() || raw->front() != '{') continue;
      const auto kind = k < 3 ? KeywordFigure::Kind::ngram : k == 3 ? KeywordFigure::Kind::heading : KeywordFigure::Kind::early;
      // Names are read in the parsed object's order; an object whose names come in
      // another order, repeat or hold escapes is read parsed (and kept, for its names).
      if (!sorted_members(*raw, members)) {
        auto parsed = parse_member(raw);
        members.clear();
        if (!parsed || !parsed->is_object()) continue;
        out.kept.push_back(std::move(*parsed));
        for (const auto& [name, value] : out.kept.back().items()) {
          const std::string_view n(name);
          if (kind == KeywordFigure::Kind::early) {
            if (value.is_number()) add(kind, n, value.template get<double>());
          } else if (is_non_negative_integer(value)) {
            add(kind, n, static_cast<double>(static_cast<std::uint32_t>(value.template get<std::uint64_t>())));
          }
        }
        continue;
      }
      for (const auto& [name, token] : members) {
        const auto n = token_number(token);
        if (!n) continue;
        if (kind == KeywordFigure::Kind::early)
          add(kind, name, n->value);
        else if (n->non_negative_integer)
          add(kind, name, static_cast<double>(static_cast<std::uint32_t>(n->integer)));
      }
    }
  }
}

void SiteKeywordTally::add_page_texts(std::span<const std::string_view> analyses) {
  PageKeywordFigures page;
  read_keyword_figures(analyses, page);
  add_page_figures(page.figures);
}

void SiteKeywordTally::add_page_figures(std::span<const KeywordFigure> figures) {
  ++pages_;
  for (const auto& f : figures) figure(f);
}

void SiteKeywordTally::add_page_figures(std::span<const KeywordFigure* const> figures) {
  ++pages_;
  for (const auto* f : figures) figure(*f);
}

void SiteKeywordTally::figure(const KeywordFigure& f) {
  switch (f.kind) {
    case KeywordFigure::Kind::ngram:
      ngram(f.name, static_cast<std::uint32_t>(f.value), f.at);
      break;
    case KeywordFigure::Kind::heading:
      heading(f.name, static_cast<std::uint32_t>(f.value));
      break;
    case KeywordFigure::Kind::early:
      early(f.name, f.value);
      break;
  }
}

void SiteKeywordTally::ngram(std::string_view name, std::uint32_t count, std::uint32_t at) {
  if (mode_ == Mode::bounds) {
    bounds_->add_total(Bounds::hash(name), count);
    return;
  }
  Term* t = entry(name);
  if (t == nullptr) return;
  if (!t->ordered) {
    t->ordered = true;
    t->first = std::uint64_t{pages_} << 32 | at;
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
    blocks_.back().reserve(std::max<std::size_t>(name.size(), std::max<std::size_t>((1u << 20) / std::max<std::size_t>(limits_.share_of, 1), 1u << 16)));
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
  // Fresh values, not "= {}": that picks the initializer-list assignment, which empties a
  // vector but keeps its storage.
  blocks_ = std::deque<std::string>();
  terms_ = std::vector<Term>();
  index_ = std::vector<std::uint64_t>();
  order_ = std::vector<std::uint32_t>();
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
  bounds_ = std::make_unique<Bounds>(limits_.share_of);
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

void SiteKeywordTally::end_exact_count() {
  if (mode_ == Mode::exact) to_bounds();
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

std::vector<RankedKeyword> SiteKeywordTally::ranked() const {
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
  std::vector<RankedKeyword> out;
  out.reserve(ranked.size());
  for (const auto& [score, id] : ranked) out.push_back({terms_[id].name, score, terms_[id].first});
  return out;
}

std::vector<KeywordScore> SiteKeywordTally::scores() const {
  std::vector<KeywordScore> out;
  for (const auto& row : ranked()) out.push_back({std::string(row.keyword), row.score});
  return out;
}

ShardedKeywordTally::ShardedKeywordTally(std::size_t limit, KeywordTallyLimits limits)
    : limit_(limit), exact_terms_(limits.exact_terms) {
  // The shares count exactly until their entries together pass the limit (end_run), so
  // that no share's bound tables are held beside the others' exact entries.
  limits.exact_terms = static_cast<std::size_t>(-1);
  limits.candidate_terms = std::max<std::size_t>(limits.candidate_terms / kShares, 1);
  limits.share_of *= kShares;
  for (std::size_t i = 0; i < kShares; ++i) shares_.push_back(std::make_unique<SiteKeywordTally>(limit, limits));
}

void ShardedKeywordTally::split(std::span<const KeywordFigure> figures, Split& out) {
  static_assert(kShares == 16);
  for (auto& share : out) share.clear();
  // The top bits: the bound tables and the index place a term by the lower ones.
  for (const auto& f : figures) out[std::hash<std::string_view>{}(f.name) >> 60].push_back(&f);
}

void ShardedKeywordTally::add_page(std::size_t share, const Split& page) { shares_[share]->add_page_figures(page[share]); }

void ShardedKeywordTally::end_run() {
  if (limit_ == static_cast<std::size_t>(-1) || needs_second_pass()) return;
  std::size_t entries = 0;
  for (const auto& share : shares_) entries += share->entries();
  if (entries <= exact_terms_) return;
  for (auto& share : shares_) share->end_exact_count();
}

bool ShardedKeywordTally::needs_second_pass() const {
  return std::any_of(shares_.begin(), shares_.end(), [](const auto& s) { return s->needs_second_pass(); });
}

void ShardedKeywordTally::begin_second_pass() {
  for (auto& share : shares_) share->begin_second_pass();
}

std::vector<KeywordScore> ShardedKeywordTally::scores() const {
  // Each share gives its best rows in order; a single tally's order is by score, then by
  // where each term was first met, which is the same place in every share's numbering.
  std::vector<RankedKeyword> all;
  for (const auto& share : shares_) {
    auto rows = share->ranked();
    all.insert(all.end(), rows.begin(), rows.end());
  }
  std::sort(all.begin(), all.end(), [](const RankedKeyword& a, const RankedKeyword& b) {
    return a.score != b.score ? a.score > b.score : a.first < b.first;
  });
  if (all.size() > limit_) all.resize(limit_);
  std::vector<KeywordScore> out;
  out.reserve(all.size());
  for (const auto& row : all) out.push_back({std::string(row.keyword), row.score});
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

namespace {

// Runs fn(0) .. fn(n - 1) on a fixed set of threads, the caller's among them, and
// returns when every call has returned.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { serve(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    workers_.clear();  // joins
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    {
      std::lock_guard lock(mutex_);
      fn_ = &fn;
      n_ = n;
      next_ = 0;
      busy_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return next_ >= n_ && busy_ == 0; });
    fn_ = nullptr;
    // A call that threw ends the run as it would have ended a loop on the caller's thread.
    if (auto thrown = std::exchange(thrown_, nullptr)) std::rethrow_exception(thrown);
  }

 private:
  // Takes calls of the current run until none is left.
  void work() {
    std::unique_lock lock(mutex_);
    while (fn_ != nullptr && next_ < n_) {
      const std::size_t i = next_++;
      ++busy_;
      const auto* fn = fn_;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        (*fn)(i);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown && !thrown_) thrown_ = thrown;
      --busy_;
    }
    if (next_ >= n_ && busy_ == 0) done_.notify_all();
  }
  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || generation_ != seen; });
        if (closing_) return;
        seen = generation_;
      }
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t n_ = 0, next_ = 0, busy_ = 0;
  std::uint64_t generation_ = 0;
  std::exception_ptr thrown_;
  bool closing_ = false;
  std::vector<std::jthread> workers_;
};

// One pass of the page source on a thread of its own, handing whole pages over in runs
// of at most `run` pages; it reads one run ahead. The consumer may stop it early.
class PageReader {
 public:
  PageReader(const PageSource& pages, storage::PageReadParts parts, std::size_t run) : run_(run) {
    thread_ = std::jthread([this, &pages, parts = std::move(parts)] {
      ReportResult result;
      std::exception_ptr thrown;
      try {
        result = pages.each(parts, [this](const PageWithOutputs& p) { return hold(p); });
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        result_ = std::move(result);
        thrown_ = thrown;
      }
      finished_ = true;
      ready_.notify_all();
    });
  }
  ~PageReader() { stop(); }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The next pages in order (at most `run`); empty at the end of the pass.
  std::vector<PageWithOutputs> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return finished_ || held_.size() >= run_; });
    // A read that threw ends the pass as it would have ended it on the caller's thread.
    if (held_.empty() && thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    std::vector<PageWithOutputs> out;
    const std::size_t n = std::min(run_, held_.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    room_.notify_all();
    return out;
  }
  // The outcome of the pass's reads, once next() has given the last pages.
  ReportResult result() {
    std::lock_guard lock(mutex_);
    return result_;
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ReportResult hold(const PageWithOutputs& p) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || held_.size() < run_; });
    if (stopped_) return tl::unexpected(ReportError{"stopped"});
    lock.unlock();
    PageWithOutputs copy = p;  // the source lends the page for the call only
    lock.lock();
    held_.push_back(std::move(copy));
    ready_.notify_all();
    return {};
  }

  std::size_t run_;
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::deque<PageWithOutputs> held_;
  bool stopped_ = false, finished_ = false;
  ReportResult result_;
  std::exception_ptr thrown_;
  std::jthread thread_;
};

unsigned report_threads(unsigned asked) {
  if (asked != 0) return asked;
  // Past 8 the report is no faster (measured on 15 cores: a 20,000-page session in 17.6 s
  // on 8 threads, 18.0 s on 15) and each thread holds pages and figures of its own.
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// complete_analysis texts of a page, in output order.
void analysis_texts(const PageWithOutputs& p, std::vector<std::string_view>& out) {
  out.clear();
  for (const auto& row : p.outputs) {
    if (row.analyzer_name == "complete_analysis") out.push_back(row.output_data);
  }
}

}  // namespace

ReportResult write_html_report(const PageSource& pages, const std::string& output_folder,
                               const std::optional<std::string>& site_host,
                               const std::optional<std::filesystem::path>& templates_dir, unsigned threads) {
  auto templates = load_template_set(templates_dir, kTemplateNames);
  if (!templates) return tl::unexpected(templates.error());

  const std::filesystem::path folder(output_folder);
  const auto pages_dir = folder / "pages";
  for (const auto& dir : {folder, pages_dir}) {
    if (auto made = create_folder(dir.string()); !made) return made;
  }

  auto origins = origin_field_data(pages);
  if (!origins) return tl::unexpected(origins.error());

  // One pass: runs of pages are read on a thread of their own; the pages of a run are
  // rendered, written and read for their keyword figures on the pool, then the keyword
  // shares take the run's figures, each share on one thread, in page order. File names,
  // summaries and issue counts are taken in page order as the runs come. The index
  // keeps a summary per page and the keyword tally.
  // The built-in index shows the first rows only; a replaced index template gets them all.
  std::error_code ec;
  const bool own_index = templates_dir && std::filesystem::is_regular_file(*templates_dir / "index_file.html", ec);
  auto keywords =
      std::make_unique<ShardedKeywordTally>(own_index ? static_cast<std::size_t>(-1) : kBuiltInIndexKeywords);
  std::vector<PageSummary> summaries;
  std::uint64_t total_issues = 0;
  PageFileNames names;
  const unsigned thread_count = report_threads(threads);
  WorkerPool pool(thread_count);
  // Two pages per thread: the pool stays busy between the shares' turns, and the run in
  // hand and the one read ahead (whole pages of some 200 KB, and as much again of figures
  // for the run in hand) bound the memory.
  const std::size_t run_pages = 2 * static_cast<std::size_t>(thread_count);

  struct Work {
    std::string name;
    const json* origin = nullptr;
    PageKeywordFigures figures;
    ShardedKeywordTally::Split split;
    ReportResult written;
  };
  std::vector<Work> work(run_pages);
  // The keyword shares take a run's pages in page order.
  auto tally_run = [&](std::size_t count) {
    pool.run(ShardedKeywordTally::kShares, [&](std::size_t share) {
      for (std::size_t i = 0; i < count; ++i) keywords->add_page(share, work[i].split);
    });
  };
  {
    PageReader reader(pages, storage::PageReadParts{}, run_pages);
    for (;;) {
      const std::vector<PageWithOutputs> run = reader.next();
      if (run.empty()) break;
      for (std::size_t i = 0; i < run.size(); ++i) {
        const PageWithOutputs& p = run[i];
        Work& w = work[i];
        w.origin = nullptr;
        if (!p.page.is_site_step_row()) {
          if (const auto it = origins->find(p.page.url); it != origins->end()) w.origin = &it->second;
        }
        w.name = names.name_for(p.page);
      }
      pool.run(run.size(), [&](std::size_t i) {
        const PageWithOutputs& p = run[i];
        Work& w = work[i];
        std::vector<std::string_view> texts;
        analysis_texts(p, texts);
        read_keyword_figures(texts, w.figures);
        ShardedKeywordTally::split(w.figures.figures, w.split);
        // The page file reads the first analysis that is a JSON value; its n-gram maps
        // only give the page's keyword rows, read from the text.
        std::optional<json> analysis;
        std::vector<KeywordScore> page_keywords;
        for (const auto text : texts) {
          if ((analysis = parse_analysis_without_ngrams(text))) {
            page_keywords = page_keyword_scores_of_text(text);
            break;
          }
        }
        w.written = render_page_file(*templates, pages_dir / (w.name + ".html"), p, analysis ? &*analysis : nullptr,
                                     w.origin, analysis ? &page_keywords : nullptr);
      });
      for (std::size_t i = 0; i < run.size(); ++i) {
        if (!work[i].written) return work[i].written;
      }
      tally_run(run.size());
      keywords->end_run();
      for (std::size_t i = 0; i < run.size(); ++i) {
        const PageWithOutputs& p = run[i];
        if (!is_site_page(site_host, p.page.url)) continue;
        const std::uint64_t issues = count_page_issues(p.outputs);
        total_issues += issues;
        // The site steps' rows (robots.txt, llms.txt, the origin's field data) are no pages
        // of the site: they keep their files, and their findings count, but are not listed.
        if (!p.page.is_site_step_row()) summaries.push_back({p.page.url, work[i].name, issues});
      }
    }
    if (auto read = reader.result(); !read) return read;
  }

  // A session with more distinct n-grams than the table holds is read once more, for
  // the analyses alone.
  if (keywords->needs_second_pass()) {
    keywords->begin_second_pass();
    storage::PageReadParts parts;
    parts.html = false;
    parts.output_names = {"complete_analysis"};
    PageReader reader(pages, parts, run_pages);
    for (;;) {
      const std::vector<PageWithOutputs> run = reader.next();
      if (run.empty()) break;
      pool.run(run.size(), [&](std::size_t i) {
        std::vector<std::string_view> texts;
        analysis_texts(run[i], texts);
        read_keyword_figures(texts, work[i].figures);
        ShardedKeywordTally::split(work[i].figures.figures, work[i].split);
      });
      tally_run(run.size());
    }
    if (auto read = reader.result(); !read) return read;
  }

  // The tally (its bound tables, some 70 MB past 600,000 terms) goes before the index
  // is built.
  json kw = json::array();
  for (const auto& k : keywords->scores()) kw.push_back(keyword_score_json(k));
  keywords.reset();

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
  summaries = std::vector<PageSummary>();
  ctx["sorted_pages"] = std::move(sorted);
  ctx["keyword_analysis"] = std::move(kw);

  auto index = templates->render("index_file.html", ctx);
  if (!index) return tl::unexpected(ReportError{index.error().display()});
  return write_whole_file((folder / "index.html").string(), *index);
}

}  // namespace corvane::seo_analyzer::output
