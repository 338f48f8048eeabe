/*
 * Keeps issue lines as small records of numbers that point into text tables, so a text shared by
 * many lines is stored once, and sorts, joins, merges and filters the lines by those numbers. A
 * number means something only in the list that gave it, so lines that move to another list are
 * first renumbered through a map from old numbers to new. The order is highest severity first,
 * then key, then URL, compared through ranks that are computed once the texts are all in. The
 * per-key records run in step with the key table, and each place that adds a key has to add its
 * record too.
 */
#include "seo_analyzer/issues/packed_lines.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>
#include <tuple>

namespace corvane::seo_analyzer::issues {

namespace {

// Folds the upper half of the hash into the lower, so that both have a say in the 32 bits kept.
std::uint32_t text_hash(std::string_view text) {
  const std::size_t h = std::hash<std::string_view>{}(text);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

bool passes(const IssueFilter& filter, const IssueLine& line) {
  // Relies on the enumerators of Severity rising with weight, as does the sort order, which also
  // needs them to lie within 0 to 3.
  if (filter.min_severity && line.severity < *filter.min_severity) return false;
  if (filter.key && line.key != *filter.key) return false;
  if (filter.category && line.category != *filter.category) return false;
  // A URL shorter than the prefix is compared as it is, comes out unequal and fails.
  if (filter.url_prefix && line.url.compare(0, filter.url_prefix->size(), *filter.url_prefix) != 0) return false;
  return true;
}

// Walks the slots from the hash's own place, wrapping at the end: with 16 slots, slot 15 is
// followed by slot 0. The first free slot proves the text absent, and there is one because the
// table is kept at most half full. An empty table must return early, since its mask would be all
// ones and there is no slot to read.
std::uint32_t TextTable::find(std::string_view text) const {
  if (slots_.empty()) return kNone;
  const std::uint32_t h = text_hash(text);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const std::uint32_t id = slots_[at];
    if (id == kNone) return kNone;
    // The stored hash rules out nearly all other texts without reading their bytes; the text
    // comparison decides, since two texts can share a hash.
    if (hashes_[id] == h && this->text(id) == text) return id;
  }
}

// Gives the text's number, adding the text when it is new. Numbers run 0, 1, 2 in order of first
// arrival and never change afterwards, so a result equal to the former size tells the caller that
// the text was new.
std::uint32_t TextTable::intern(std::string_view text) {
  // Kept at most half full, so a probe ends soon at a free slot.
  if ((ends_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint32_t h = text_hash(text);
  // The mask is taken only after a possible grow, which changes the slot count and with it the
  // place of the text.
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = h & mask;
  for (;; at = (at + 1) & mask) {
    const std::uint32_t id = slots_[at];
    if (id == kNone) break;
    if (hashes_[id] == h && this->text(id) == text) return id;
  }
  const auto id = static_cast<std::uint32_t>(ends_.size());
  bytes_.append(text);
  // The end offset can be noted only once the bytes are in. The three arrays stay in step: bytes,
  // end and hash of a text are added together.
  ends_.push_back(bytes_.size());
  hashes_.push_back(h);
  slots_[at] = id;
  return id;
}

// Doubles the slots and places the numbers again from the stored hashes, without reading a text;
// no comparison is needed, as the texts are distinct. Sizes start at 16 and double, so they stay
// powers of two and size - 1 works as a mask. Sixteen slots take eight texts; the ninth makes 9 *
// 2 = 18 > 16 and brings 32.
void TextTable::grow() {
  std::vector<std::uint32_t> slots(std::max<std::size_t>(16, slots_.size() * 2), kNone);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t id = 0; id < ends_.size(); ++id) {
    std::size_t at = hashes_[id] & mask;
    while (slots[at] != kNone) at = (at + 1) & mask;
    slots[at] = id;
  }
  slots_ = std::move(slots);
}

void TextTable::shrink_to_fit() {
  bytes_.shrink_to_fit();
  ends_.shrink_to_fit();
  hashes_.shrink_to_fit();
}

// Gives for each number its text's place in byte order, so that later comparisons are between
// integers. Texts "c", "a", "b" numbered 0, 1, 2 sort to {1, 2, 0}, and turning that round gives
// the ranks {2, 0, 1}. Ranks go stale as soon as another text is added.
std::vector<std::uint32_t> TextTable::ranks() const {
  std::vector<std::uint32_t> by_text(size());
  for (std::uint32_t i = 0; i < by_text.size(); ++i) by_text[i] = i;
  std::sort(by_text.begin(), by_text.end(), [&](std::uint32_t a, std::uint32_t b) { return text(a) < text(b); });
  std::vector<std::uint32_t> rank(by_text.size());
  for (std::uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
  return rank;
}

void PackedIssueLines::shrink_to_fit() {
  lines_.shrink_to_fit();
  for (TextTable* table : {&keys_, &categories_, &urls_, &texts_}) table->shrink_to_fit();
  key_info_.shrink_to_fit();
}

// `url` must be a number from this list's own URL table; it is stored unchecked.
void PackedIssueLines::add(std::optional<std::string_view> key, Severity severity, std::uint32_t url,
                           std::string_view message, std::optional<std::string_view> docs_url) {
  const std::uint32_t key_id = keys_.intern(key ? *key : std::string_view("uncategorized"));
  // Known keys have numbers below the size of key_info_, as the two grow together. With three keys
  // held, a known one gives 0 to 2 and a new one 3, which is just where its record is pushed
  // below.
  if (key_id == key_info_.size()) {
    // A key seen for the first time: its category and fix hint are looked up once.
    const std::string_view text = keys_.text(key_id);
    KeyInfo info{categories_.intern(text.substr(0, text.find('.'))), kNone};
    if (auto hint = fix_hint_for_key(text)) info.hint = texts_.intern(*hint);
    key_info_.push_back(info);
  }
  const std::uint32_t message_id = texts_.intern(message);
  const std::uint32_t docs_id = docs_url ? texts_.intern(*docs_url) : kNone;
  lines_.push_back(Line{key_id, url, message_id, docs_id, severity});
}

void PackedIssueLines::add(const WarningOutput& warning, std::uint32_t url) {
  add(warning.key ? std::optional<std::string_view>(*warning.key) : std::nullopt, warning.severity, url,
      warning.message, warning.link ? std::optional<std::string_view>(*warning.link) : std::nullopt);
}

void PackedIssueLines::add(const IssueLine& line) {
  // The line's own category and hint are those its key gives (issue_line_from_warning).
  add(std::string_view(line.key), line.severity, url_id(line.url), line.message,
      line.docs_url ? std::optional<std::string_view>(*line.docs_url) : std::nullopt);
}

// Returns the position at which the first line of `other` lands: 5 when five lines were held
// before.
std::size_t PackedIssueLines::append(const PackedIssueLines& other) {
  const std::size_t start = lines_.size();
  // Each text of `other` is looked up once, not once per line.
  const auto remap = [](TextTable& into, const TextTable& from) {
    std::vector<std::uint32_t> ids(from.size());
    for (std::uint32_t i = 0; i < from.size(); ++i) ids[i] = into.intern(from.text(i));
    return ids;
  };
  // Keys are mapped apart from the other texts because a new key also needs its record, whose
  // category and hint are themselves numbers of `other` and have to be translated. The hint is
  // taken over, not looked up again.
  std::vector<std::uint32_t> keys(other.keys_.size());
  for (std::uint32_t k = 0; k < other.keys_.size(); ++k) {
    keys[k] = keys_.intern(other.keys_.text(k));
    if (keys[k] == key_info_.size()) {
      const KeyInfo& theirs = other.key_info_[k];
      KeyInfo info{categories_.intern(other.categories_.text(theirs.category)), kNone};
      if (theirs.hint != kNone) info.hint = texts_.intern(other.texts_.text(theirs.hint));
      key_info_.push_back(info);
    }
  }
  const auto urls = remap(urls_, other.urls_);
  const auto texts = remap(texts_, other.texts_);
  // Grown geometrically: a collection appends one list per reader.
  const std::size_t needed = lines_.size() + other.lines_.size();
  // With 100 lines in a full capacity of 100 and 10 to come, this reserves 200 and not 110; an
  // exact reserve would move all lines again at each append.
  if (needed > lines_.capacity()) lines_.reserve(std::max(needed, 2 * lines_.capacity()));
  for (const Line& l : other.lines_) {
    // kNone marks an absent link and is no index, so it has to bypass the map.
    lines_.push_back(Line{keys[l.key], urls[l.url], texts[l.message], l.docs_url == kNone ? kNone : texts[l.docs_url],
                          l.severity});
  }
  return start;
}

// Undoes the packing for one line. The texts are copied, so the result does not depend on this
// list living on.
IssueLine PackedIssueLines::line(std::size_t i) const {
  IssueLine out;
  out.key = std::string(key(i));
  out.category = std::string(category(i));
  out.severity = severity(i);
  out.url = std::string(url(i));
  out.message = std::string(message(i));
  if (auto hint = fix_hint(i)) out.fix_hint = std::string(*hint);
  if (auto docs = docs_url(i)) out.docs_url = std::string(*docs);
  return out;
}

std::vector<IssueLine> PackedIssueLines::lines() const {
  std::vector<IssueLine> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(line(i));
  return out;
}

// Sorts by severity downwards, then key text, URL text and finally `order`, whose entry i belongs
// to line i; it must have an entry for each line. Only the lines move, the tables and their
// numbers stay.
void PackedIssueLines::sort(std::span<const std::uint32_t> order) {
  const auto key_rank = keys_.ranks();
  const auto url_rank = urls_.ranks();
  const std::size_t n = lines_.size();
  // The lines in the order of `order`, when its numbers are 0 to n - 1 (as a collection
  // gives them): two stable counting passes, by URL rank and then by severity and key
  // rank, put them in place in time linear in the lines.
  std::vector<std::uint32_t> by_order(n, kNone);
  bool dense = true;
  for (std::uint32_t i = 0; i < n && dense; ++i) {
    if (order[i] >= n || by_order[order[i]] != kNone) {
      dense = false;
    } else {
      by_order[order[i]] = i;
    }
  }
  if (dense) {
    const auto counting_pass = [&](const std::vector<std::uint32_t>& from, std::size_t buckets, auto bucket_of) {
      std::vector<std::uint32_t> starts(buckets + 1, 0);
      // Counts go one bucket up, so that after summing starts[b] is the first place of bucket b:
      // counts 2, 0, 3 give 0, 2, 2, 5. Walking `from` in order then keeps equal lines in their
      // former order, which the next pass depends on.
      for (const std::uint32_t i : from) ++starts[bucket_of(lines_[i]) + 1];
      for (std::size_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
      std::vector<std::uint32_t> to(from.size());
      for (const std::uint32_t i : from) to[starts[bucket_of(lines_[i])]++] = i;
      return to;
    };
    const std::size_t keys = keys_.size();
    // The least important criterion goes first. Each later pass keeps the earlier order within a
    // bucket, so swapping the two passes would make the URL outrank severity and key.
    auto by_url = counting_pass(by_order, urls_.size(), [&](const Line& l) { return url_rank[l.url]; });
    by_order = {};
    const auto placed = counting_pass(by_url, 4 * keys, [&](const Line& l) {
      // One bucket per pair of severity and key: with 10 keys, severity 2 and key rank 4 give (3 -
      // 2) * 10 + 4 = 14. The highest severity gets the lowest buckets.
      return (3 - static_cast<std::size_t>(l.severity)) * keys + key_rank[l.key];
    });
    by_url = {};
    std::vector<Line> sorted;
    sorted.reserve(n);
    for (const std::uint32_t i : placed) sorted.push_back(lines_[i]);
    lines_ = std::move(sorted);
    return;
  }
  by_order = {};
  // Otherwise severity and the ranks of key and URL make one 64-bit number per line
  // (ranks are below 2^31: there are fewer texts than that); `order` breaks ties.
  struct Place {
    std::uint64_t major;
    std::uint32_t order;
    std::uint32_t line;
  };
  std::vector<Place> places(n);
  for (std::uint32_t i = 0; i < places.size(); ++i) {
    const Line& l = lines_[i];
    const auto descending = static_cast<std::uint64_t>(3 - static_cast<unsigned>(l.severity));
    // Severity takes the top two bits, the key rank the next 31 and the URL rank the lowest 31, so
    // one comparison settles all three. Severity 3, key rank 1 and URL rank 5 give 2147483648 + 5
    // = 2147483653.
    places[i] = Place{(descending << 62) | (std::uint64_t{key_rank[l.key]} << 31) | url_rank[l.url], order[i], i};
  }
  // This sort is not stable: lines that agree in `order` as well come out in no fixed sequence.
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    return a.major != b.major ? a.major < b.major : a.order < b.order;
  });
  std::vector<Line> sorted;
  sorted.reserve(n);
  for (const Place& p : places) sorted.push_back(lines_[p.line]);
  lines_ = std::move(sorted);
}

// Adds the texts of `other`, but none of its lines, and returns the maps from its numbers to the
// ones here. Numbers given earlier stay valid, so several lists can be taken in one after another.
PackedIssueLines::Ids PackedIssueLines::take_texts_of(const PackedIssueLines& other) {
  const auto remap = [](TextTable& into, const TextTable& from) {
    std::vector<std::uint32_t> to(from.size());
    for (std::uint32_t i = 0; i < from.size(); ++i) to[i] = into.intern(from.text(i));
    return to;
  };
  Ids ids;
  ids.keys.resize(other.keys_.size());
  for (std::uint32_t k = 0; k < other.keys_.size(); ++k) {
    ids.keys[k] = keys_.intern(other.keys_.text(k));
    if (ids.keys[k] == key_info_.size()) {
      const KeyInfo& theirs = other.key_info_[k];
      KeyInfo info{categories_.intern(other.categories_.text(theirs.category)), kNone};
      if (theirs.hint != kNone) info.hint = texts_.intern(other.texts_.text(theirs.hint));
      key_info_.push_back(info);
    }
  }
  ids.urls = remap(urls_, other.urls_);
  ids.texts = remap(texts_, other.texts_);
  return ids;
}

// Both lists must already be in the order that sort gives; they are only interleaved here.
PackedIssueLines PackedIssueLines::merge(const PackedIssueLines& first, const PackedIssueLines& then) {
  PackedIssueLines out;
  // Braced initialisers run from left to right, so the texts of `first` are numbered before those
  // of `then`.
  const Ids ids[2] = {out.take_texts_of(first), out.take_texts_of(then)};
  return merge_into(std::move(out), ids, first, then);
}

// `then` must be a different list, because the tables of `first` are moved away before `then` is
// read.
PackedIssueLines PackedIssueLines::merge(PackedIssueLines&& first, const PackedIssueLines& then) {
  // A copy into empty tables would number first's texts as first does: the tables are
  // taken as they are, with each number its own.
  PackedIssueLines out;
  out.keys_ = std::move(first.keys_);
  out.categories_ = std::move(first.categories_);
  out.urls_ = std::move(first.urls_);
  out.texts_ = std::move(first.texts_);
  out.key_info_ = std::move(first.key_info_);
  const auto identity = [](std::uint32_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
    return v;
  };
  Ids own{identity(out.keys_.size()), identity(out.urls_.size()), identity(out.texts_.size())};
  const Ids ids[2] = {std::move(own), out.take_texts_of(then)};
  // The merge needs only the lines of `first`, whose numbers are already right for the tables in
  // `out`, so a list without texts will do.
  PackedIssueLines lines_only;
  lines_only.lines_ = std::move(first.lines_);
  first = PackedIssueLines{};
  return merge_into(std::move(out), ids, lines_only, then);
}

// Expects the texts of both lists in `out` already, since the ranks are computed once at the
// start. Lines are renumbered before they are compared: the two lists' own numbers have no common
// meaning.
PackedIssueLines PackedIssueLines::merge_into(PackedIssueLines out, const Ids (&ids)[2], const PackedIssueLines& first,
                                              const PackedIssueLines& then) {
  const auto key_rank = out.keys_.ranks();
  const auto url_rank = out.urls_.ranks();
  // A line's place in the order, in this list's numbers.
  const auto rank_of = [&](const Line& l) {
    return std::tuple{3 - static_cast<unsigned>(l.severity), key_rank[l.key], url_rank[l.url]};
  };
  const auto renumbered = [&](const Ids& id, const Line& l) {
    return Line{id.keys[l.key], id.urls[l.url], id.texts[l.message], l.docs_url == kNone ? kNone : id.texts[l.docs_url],
                l.severity};
  };
  out.lines_.reserve(first.size() + then.size());
  std::size_t a = 0, b = 0;
  while (a < first.size() || b < then.size()) {
    if (b == then.size()) {
      out.lines_.push_back(renumbered(ids[0], first.lines_[a++]));
      continue;
    }
    const Line next_then = renumbered(ids[1], then.lines_[b]);
    if (a < first.size()) {
      const Line next_first = renumbered(ids[0], first.lines_[a]);
      // The line of `then` goes first only when it ranks strictly lower; on a tie the line of
      // `first` does, which keeps the merge stable.
      if (!(rank_of(next_then) < rank_of(next_first))) {
        out.lines_.push_back(next_first);
        ++a;
        continue;
      }
    }
    out.lines_.push_back(next_then);
    ++b;
  }
  return out;
}

PackedIssueLines PackedIssueLines::merge_sorted(std::span<const PackedIssueLines* const> parts,
                                                std::span<const Run> runs) {
  return merge_sorted_from(parts, runs, {});
}

// Empties the text tables of each part as soon as they are mapped, to hold fewer texts twice. The
// parts keep their lines but can no longer name their texts, and no list may be given twice.
PackedIssueLines PackedIssueLines::merge_sorted_releasing(std::span<PackedIssueLines* const> parts,
                                                          std::span<const Run> runs) {
  const std::vector<const PackedIssueLines*> read(parts.begin(), parts.end());
  return merge_sorted_from(read, runs, parts);
}

// Collects the given runs, each a half-open range of lines in one part, into one ordered list.
// Lines equal in severity, key and URL keep the order of the runs and, within a run, their own.
// `release` is either empty or names the same lists as `parts`, index for index.
PackedIssueLines PackedIssueLines::merge_sorted_from(std::span<const PackedIssueLines* const> parts,
                                                     std::span<const Run> runs,
                                                     std::span<PackedIssueLines* const> release) {
  PackedIssueLines out;
  std::size_t total = 0;
  for (const Run& run : runs) total += run.end - run.begin;
  // The new list's memory is made on a thread of its own while the texts are mapped and
  // ranked: tens of megabytes of fresh pages cost the kernel more than writing the lines.
  std::vector<Line> placed;
  std::thread make_room;
  try {
    make_room = std::thread([&placed, total] { placed.resize(total); });
  } catch (const std::system_error&) {
    placed.resize(total);
  }
  // Joins on every way out, since destroying a thread that is still joinable ends the program.
  // Declared after `placed`, it is destroyed before it, so the thread never writes into memory
  // that is gone.
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{make_room};
  // Each part's texts are looked up once, not once per line.
  std::vector<Ids> ids;
  ids.reserve(parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    ids.push_back(out.take_texts_of(*parts[p]));
    // From here on only the part's lines are read, by their numbers.
    if (!release.empty()) {
      PackedIssueLines& part = *release[p];
      part.keys_ = {};
      part.categories_ = {};
      part.urls_ = {};
      part.texts_ = {};
      part.key_info_ = {};
    }
  }
  const auto key_rank = out.keys_.ranks();
  const auto url_rank = out.urls_.ranks();
  const std::size_t keys = out.keys_.size();

  // The runs cut where the URL changes (a warning list is one page's, so one segment), then
  // put stably in URL order: a counting pass over segments instead of over lines.
  struct Segment {
    std::uint32_t part, url_rank;
    std::size_t begin, end;
  };
  std::vector<Segment> segments;
  segments.reserve(runs.size());
  for (const Run& run : runs) {
    const std::vector<Line>& from = parts[run.part]->lines_;
    const std::vector<std::uint32_t>& urls = ids[run.part].urls;
    for (std::size_t i = run.begin; i < run.end;) {
      const std::uint32_t url = from[i].url;
      std::size_t j = i + 1;
      while (j < run.end && from[j].url == url) ++j;
      // Goes from the part's URL number to this list's number and then to its rank. A run with
      // URLs 7, 7, 9 from position 0 gives the segments 0 to 2 and 2 to 3, ends excluded.
      segments.push_back(Segment{run.part, url_rank[urls[url]], i, j});
      i = j;
    }
  }
  std::vector<Segment> by_url(segments.size());
  {
    std::vector<std::size_t> starts(out.urls_.size() + 1, 0);
    for (const Segment& segment : segments) ++starts[segment.url_rank + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    // Taken in run order, so segments of the same URL stay in that order.
    for (const Segment& segment : segments) by_url[starts[segment.url_rank]++] = segment;
  }
  segments = {};

  // Then by severity and key: each line counted, then written once into its place.
  const auto bucket_of = [&](Severity severity, std::uint32_t key) {
    return (3 - static_cast<std::size_t>(severity)) * keys + key_rank[key];
  };
  std::vector<std::size_t> starts(4 * keys + 1, 0);
  for (const Segment& segment : by_url) {
    const std::vector<Line>& from = parts[segment.part]->lines_;
    const std::vector<std::uint32_t>& to_key = ids[segment.part].keys;
    for (std::size_t i = segment.begin; i < segment.end; ++i) ++starts[bucket_of(from[i].severity, to_key[from[i].key]) + 1];
  }
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  // The lines may be moved only when the thread has finished sizing them. They were sized and not
  // just reserved because the loop below writes by index, out of sequence.
  if (make_room.joinable()) make_room.join();
  out.lines_ = std::move(placed);
  for (const Segment& segment : by_url) {
    const std::vector<Line>& from = parts[segment.part]->lines_;
    const Ids& id = ids[segment.part];
    // A segment has a single URL, so one lookup serves all its lines.
    const std::uint32_t url = id.urls[from[segment.begin].url];
    for (std::size_t i = segment.begin; i < segment.end; ++i) {
      const Line& l = from[i];
      const std::uint32_t key = id.keys[l.key];
      out.lines_[starts[bucket_of(l.severity, key)]++] =
          Line{key, url, id.texts[l.message], l.docs_url == kNone ? kNone : id.texts[l.docs_url], l.severity};
    }
  }
  return out;
}

// Writes the same members in the same order as the IssueLine writer, without building an
// IssueLine; the two have to be changed together.
void write_json(platform::JsonWriter& out, const PackedIssueLines& lines, std::size_t i) {
  out.begin_object();
  out.key("schema").string(kIssueSchema);
  out.key("key").string(lines.key(i));
  out.key("category").string(lines.category(i));
  out.key("severity").string(severity_name(lines.severity(i)));
  out.key("url").string(lines.url(i));
  out.key("message").string(lines.message(i));
  if (auto hint = lines.fix_hint(i)) out.key("fix_hint").string(*hint);
  if (auto docs = lines.docs_url(i)) out.key("docs_url").string(*docs);
  out.end_object();
}

// Turns the filter's texts into this list's numbers once, so that testing a line compares
// integers. A key or category the list does not hold can match no line, which settles the answer
// for all of them. The prefix is tested once per distinct URL, not once per line.
PackedFilter::PackedFilter(const PackedIssueLines& lines, const IssueFilter& filter)
    : lines_(lines), min_severity_(filter.min_severity) {
  if (filter.key) {
    key_ = lines.find_key(*filter.key);
    if (*key_ == PackedIssueLines::kNone) nothing_ = true;
  }
  if (filter.category) {
    category_ = lines.find_category(*filter.category);
    if (*category_ == PackedIssueLines::kNone) nothing_ = true;
  }
  if (filter.url_prefix) {
    url_passes_.resize(lines.url_count());
    for (std::uint32_t u = 0; u < lines.url_count(); ++u) url_passes_[u] = lines.url_text(u).starts_with(*filter.url_prefix);
  }
}

bool PackedFilter::operator()(std::size_t i) const {
  if (nothing_) return false;
  if (min_severity_ && lines_.severity(i) < *min_severity_) return false;
  if (key_ && lines_.key_id(i) != *key_) return false;
  if (category_ && lines_.category_id(i) != *category_) return false;
  // An empty table means that no prefix was asked for, or that the list has no URLs and so no
  // lines to test.
  if (!url_passes_.empty() && !url_passes_[lines_.url_id_of(i)]) return false;
  return true;
}

}  // namespace corvane::seo_analyzer::issues
