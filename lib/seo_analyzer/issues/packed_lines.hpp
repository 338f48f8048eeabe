#pragma once
// A session's issue lines kept packed: every text (key, category, URL, message, help
// link, fix hint) is stored once in a table and a line is five numbers and a severity,
// about 20 bytes however long its texts. What the issue commands, the MCP reading tools
// and the crawl comparison hold of a session. Also the filter applied to lines.
// Tested in tests/seo_analyzer/content_site_checks/site_checks_test.cpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_writer.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/issue_line.hpp"

namespace corvane::seo_analyzer::issues {

// An absent field restricts nothing.
struct IssueFilter {
  std::optional<std::string> key;         // equal, byte for byte
  std::optional<std::string> category;    // equal
  std::optional<std::string> url_prefix;  // the line's URL starts with it
  std::optional<Severity> min_severity;   // at or above
  bool operator==(const IssueFilter&) const = default;
};

bool passes(const IssueFilter& filter, const IssueLine& line);

// Texts numbered from 0 in the order first added, each stored once. Views it gives are
// valid until the next `intern`.
class TextTable {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::uint32_t intern(std::string_view text);
  // kNone when the text was never added.
  std::uint32_t find(std::string_view text) const;
  std::string_view text(std::uint32_t id) const {
    return std::string_view(bytes_).substr(ends_[id] - length(id), length(id));
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(ends_.size()); }
  // Each id's rank among the texts in byte order.
  std::vector<std::uint32_t> ranks() const;
  // Gives back what growing left unused (the hash slots stay as they are).
  void shrink_to_fit();

 private:
  std::size_t length(std::uint32_t id) const { return ends_[id] - (id == 0 ? 0 : ends_[id - 1]); }
  void grow();

  std::string bytes_;
  std::vector<std::size_t> ends_;      // where each text ends in bytes_
  std::vector<std::uint32_t> hashes_;  // per id
  std::vector<std::uint32_t> slots_;   // open addressing over ids, kNone when free
};

class PackedIssueLines {
 public:
  static constexpr std::uint32_t kNone = TextTable::kNone;

  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }

  // A line from the texts of a warning; the key "uncategorized" when it has none. `url`
  // is an id from url_id.
  void add(std::optional<std::string_view> key, Severity severity, std::uint32_t url, std::string_view message,
           std::optional<std::string_view> docs_url);
  void add(const WarningOutput& warning, std::uint32_t url);
  void add(const IssueLine& line);
  std::uint32_t url_id(std::string_view url) { return urls_.intern(url); }
  // Appends every line of `other`; returns where they start.
  std::size_t append(const PackedIssueLines& other);
  // Lines from `count` on are dropped (their texts stay in the tables).
  void truncate(std::size_t count) { lines_.resize(count); }
  // Gives back what growing the lines and texts left unused; the same lines and numbers.
  void shrink_to_fit();

  Severity severity(std::size_t i) const { return lines_[i].severity; }
  std::string_view key(std::size_t i) const { return keys_.text(lines_[i].key); }
  std::string_view category(std::size_t i) const { return categories_.text(key_info_[lines_[i].key].category); }
  std::string_view url(std::size_t i) const { return urls_.text(lines_[i].url); }
  std::string_view message(std::size_t i) const { return texts_.text(lines_[i].message); }
  std::optional<std::string_view> docs_url(std::size_t i) const { return optional_text(lines_[i].docs_url); }
  std::optional<std::string_view> fix_hint(std::size_t i) const { return optional_text(key_info_[lines_[i].key].hint); }
  std::uint32_t key_id(std::size_t i) const { return lines_[i].key; }
  std::uint32_t category_id(std::size_t i) const { return key_info_[lines_[i].key].category; }
  std::uint32_t url_id_of(std::size_t i) const { return lines_[i].url; }
  std::uint32_t key_count() const { return keys_.size(); }
  std::uint32_t url_count() const { return urls_.size(); }
  std::string_view url_text(std::uint32_t url) const { return urls_.text(url); }
  std::string_view key_text(std::uint32_t key) const { return keys_.text(key); }
  std::string_view category_text(std::uint32_t category) const { return categories_.text(category); }
  std::uint32_t find_url(std::string_view url) const { return urls_.find(url); }
  std::uint32_t find_key(std::string_view key) const { return keys_.find(key); }
  std::uint32_t find_category(std::string_view category) const { return categories_.find(category); }

  IssueLine line(std::size_t i) const;
  std::vector<IssueLine> lines() const;

  // Stable: severity from critical down, then key, then URL in byte order; lines equal
  // in all three in the order of `order` (one distinct number per line).
  void sort(std::span<const std::uint32_t> order);

  // Lines [begin, end) of the list `part` names.
  struct Run {
    std::uint32_t part;
    std::size_t begin, end;
  };
  // The lines of `runs` gathered into one list, sorted as sort() sorts them, lines equal
  // in severity, key and URL in the order of the runs (each run's lines in their order).
  // Each line is written once, into its place.
  static PackedIssueLines merge_sorted(std::span<const PackedIssueLines* const> parts, std::span<const Run> runs);
  // The same, each part's texts freed as soon as they are taken (a session's lists hold
  // hundreds of megabytes of texts): afterwards the parts are fit only to be dropped.
  static PackedIssueLines merge_sorted_releasing(std::span<PackedIssueLines* const> parts, std::span<const Run> runs);
  // Two lists each sorted as sort() sorts them, merged into one so sorted; of lines equal
  // in severity, key and URL those of `first` come first.
  static PackedIssueLines merge(const PackedIssueLines& first, const PackedIssueLines& then);
  // The same, the result taking over the texts of `first` (the same numbers as a copy
  // would give them) instead of copying them.
  static PackedIssueLines merge(PackedIssueLines&& first, const PackedIssueLines& then);

 private:
  struct Line {
    std::uint32_t key, url, message, docs_url;
    Severity severity;
  };
  struct KeyInfo {
    std::uint32_t category, hint;
  };
  // The numbers of a list's texts in this one's tables, which take what they lack.
  struct Ids {
    std::vector<std::uint32_t> keys, urls, texts;
  };
  Ids take_texts_of(const PackedIssueLines& other);
  static PackedIssueLines merge_sorted_from(std::span<const PackedIssueLines* const> parts, std::span<const Run> runs,
                                           std::span<PackedIssueLines* const> release);
  static PackedIssueLines merge_into(PackedIssueLines out, const Ids (&ids)[2], const PackedIssueLines& first,
                                     const PackedIssueLines& then);
  std::optional<std::string_view> optional_text(std::uint32_t id) const {
    if (id == kNone) return std::nullopt;
    return texts_.text(id);
  }

  std::vector<Line> lines_;
  TextTable keys_, categories_, urls_, texts_;  // texts_: messages, help links, fix hints
  std::vector<KeyInfo> key_info_;               // per key id
};

// Line `i` as write_json(out, lines.line(i)) writes it.
void write_json(platform::JsonWriter& out, const PackedIssueLines& lines, std::size_t i);

// `filter` made for one list: each test compares numbers, except the URL prefix, which
// is decided once per distinct URL.
class PackedFilter {
 public:
  PackedFilter(const PackedIssueLines& lines, const IssueFilter& filter);
  bool operator()(std::size_t i) const;

 private:
  const PackedIssueLines& lines_;
  std::optional<Severity> min_severity_;
  std::optional<std::uint32_t> key_, category_;  // kNone: no line can pass
  std::vector<bool> url_passes_;                 // empty without a prefix
  bool nothing_ = false;
};

}  // namespace corvane::seo_analyzer::issues
