/*
 * Writes reports of one compact JSON object per line, either the full page or a short summary of
 * it, with an optional site summary as the first line. That first line needs totals over the whole
 * crawl, so with aggregation on, the page source is walked once for the tally and again for the
 * page lines. The writers work from the stored texts where they can, while the build functions and
 * aggregate_warnings make the same content as JSON values. The two routes must agree, so a change
 * to filtering, member order or lookup on one side has to be made on the other as well.
 */
#include "seo_analyzer/output/generators/jsonl.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/json_writer.hpp"

namespace corvane::seo_analyzer::output {

namespace {

// Without a minimum nothing is below it. The comparison relies on the Severity enumerators rising
// from low to critical; a minimum of high drops a medium warning and keeps a high one.
bool below(const nlohmann::json& warning, const std::optional<Severity>& min) {
  return min && warning_severity(warning) < *min;
}

// Compact output has no line breaks of its own and JSON strings escape theirs, so the added line
// feed is the only one and marks the end of the record.
std::string line_text(const nlohmann::json& object) {
  std::string text = platform::write_json(object, platform::JsonLayout::compact);
  text += '\n';
  return text;
}

// Declared ahead because write_lines calls it before its definition.
ReportResult write_site_summary(ReportFile& file, const PageSource& pages, const JsonlOptions& options);

// Opens the file, puts the site summary first if asked for, then writes whatever `build` returns
// for a page as one line. The first failure ends the walk and is returned, and the result of
// closing is passed on too.
template <class Build>
ReportResult write_lines(const PageSource& pages, const std::string& path, const JsonlOptions& options, Build build) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  if (options.aggregate_warnings) {
    if (auto w = write_site_summary(*file, pages, options); !w) return w;
  }
  auto written = pages.each([&](const PageWithOutputs& page) { return file->write(line_text(build(page))); });
  if (!written) return written;
  return file->close();
}

// What the site summary keeps of one key: the pages are numbered in visit order and
// their URLs kept once, so a key met on every page costs a number per page.
struct KeyTally {
  // Counts warnings, not pages: three warnings with one key on the same page add 3 here but a
  // single entry to `urls`.
  std::uint64_t count = 0;
  std::vector<std::uint32_t> urls;  // first-seen order
  // Starts at the largest value, which no page number reaches in practice, so page 0 is not
  // mistaken for one already seen.
  std::size_t last_page = static_cast<std::size_t>(-1);
};

// `url_ids` maps a URL to its position in `urls`, and `url_repeats` is indexed by the same number,
// so the two vectors must grow together.
struct SiteTally {
  std::unordered_map<std::string, KeyTally> keys;
  std::vector<std::string> urls;
  std::unordered_map<std::string, std::uint32_t> url_ids;
  std::vector<bool> url_repeats;  // the URL belongs to more than one stored page
  // Warnings that passed the severity filter, over all keys.
  std::uint64_t total = 0;
};

// Tallies the warnings of every output of every page; only each output's top-level
// "warnings" member is read.
ReportResult tally_warnings(const PageSource& pages, const JsonlOptions& options, SiteTally& tally) {
  static constexpr std::string_view kWarnings[] = {"warnings"};
  std::size_t page_index = 0;
  storage::PageReadParts parts;
  // The tally reads only the outputs, so the page's HTML is not asked for.
  parts.html = false;
  return pages.each(parts, [&](const PageWithOutputs& page) -> ReportResult {
    const std::size_t this_page = page_index++;
    // Filled at the first counted warning, so a page without one adds no URL to the tally.
    std::optional<std::uint32_t> url_id;
    for (const auto& output : page.outputs) {
      const auto members = stored_members(output.output_data, kWarnings);
      // The first character shows whether the text is an array, which saves parsing a value that
      // could not be used.
      if (!members || !(*members)[0] || (*members)[0]->front() != '[') continue;
      const auto list = parse_member((*members)[0]);
      if (!list || !list->is_array()) continue;
      for (const auto& w : *list) {
        if (below(w, options.min_severity)) continue;
        // Stands for warnings that are not objects or have no string key; they are still counted,
        // together under this name.
        std::string key = "unknown";
        if (w.is_object()) {
          const auto k = w.find("key");
          if (k != w.end() && k->is_string()) key = k->get<std::string>();
        }
        ++tally.total;
        if (!url_id) {
          // The size before the push is the position the new URL is about to take, so id and index
          // match.
          const auto [it, fresh] = tally.url_ids.try_emplace(page.page.url, static_cast<std::uint32_t>(tally.urls.size()));
          if (fresh) {
            tally.urls.push_back(page.page.url);
            tally.url_repeats.push_back(false);
          } else {
            // A page gets its id once, so meeting a known URL here means that another page has the
            // same one.
            tally.url_repeats[it->second] = true;
          }
          url_id = it->second;
        }
        auto& entry = tally.keys[key];
        ++entry.count;
        // Pages are visited one after the other, so remembering the last page is enough to keep a
        // page from adding its URL twice for a key.
        if (entry.last_page == this_page) continue;
        entry.last_page = this_page;
        // Catches a URL shared by several pages. If pages 0 and 2 are both URL A and both have key
        // k, page 2 finds A's id already listed: the count is 2 with one URL. The linear search
        // runs only for repeated URLs, which keeps the common case cheap.
        if (tally.url_repeats[*url_id] && std::find(entry.urls.begin(), entry.urls.end(), *url_id) != entry.urls.end())
          continue;
        entry.urls.push_back(*url_id);
      }
    }
    return {};
  });
}

// The summary line written item by item: the same text as the whole object written at
// once (members in name order), without holding it.
ReportResult write_site_summary(ReportFile& file, const PageSource& pages, const JsonlOptions& options) {
  SiteTally tally;
  // The tally is finished before the first byte of the line, so a failed read leaves no
  // half-written summary line.
  if (auto r = tally_warnings(pages, options, tally); !r) return r;
  // Equal counts are ordered by key so that one session always gives the same line.
  std::vector<std::pair<const std::string*, const KeyTally*>> entries;
  entries.reserve(tally.keys.size());
  // Pointers into the map avoid copying keys and URL lists; they hold because the tally is not
  // changed after this point.
  for (const auto& [key, entry] : tally.keys) entries.emplace_back(&key, &entry);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second->count != b.second->count) return a.second->count > b.second->count;
    return *a.first < *b.first;
  });
  // Members go out by hand in name order here and in the items below, since nothing sorts them
  // afterwards. A new member has to be put in at its sorted place to keep the text equal to that
  // of aggregate_warnings.
  if (auto w = file.write(R"({"_record_type":"site_summary","aggregated_warnings":[)"); !w) return w;
  bool first = true;
  for (const auto& [key, entry] : entries) {
    platform::JsonWriter item;
    item.begin_object().key("affected_urls").begin_array();
    for (const std::uint32_t id : entry->urls) item.string(tally.urls[id]);
    item.end_array();
    item.key("count").u64(entry->count);
    item.key("key").string(*key);
    // The group's severity comes from its key, whereas the filter in tally_warnings looks first at
    // the severity word of the single warning.
    item.key("severity").string(severity_name(issue_severity(*key)));
    item.end_object();
    if (!first) {
      if (auto w = file.write(","); !w) return w;
    }
    first = false;
    if (auto w = file.write(item.text()); !w) return w;
  }
  // Doubled braces print as one: 3 pages and 5 warnings give
  // ],"total_pages":3,"total_warnings":5}. The page total includes pages without warnings.
  const std::string tail = fmt::format(R"(],"total_pages":{},"total_warnings":{}}})", pages.size(), tally.total) + "\n";
  return file.write(tail);
}

}  // namespace

// A severity word decides before the key does, and a word outside the known ones counts as medium
// without the key being consulted: {"severity":"info","key":"x"} is medium. Only when the severity
// is missing or not a string is the key looked up.
Severity warning_severity(const nlohmann::json& warning) {
  if (warning.is_object()) {
    const auto it = warning.find("severity");
    if (it != warning.end() && it->is_string()) {
      const auto& word = it->get_ref<const std::string&>();
      if (word == "low") return Severity::low;
      if (word == "high") return Severity::high;
      if (word == "critical") return Severity::critical;
      return Severity::medium;
    }
    const auto key = warning.find("key");
    if (key != warning.end() && key->is_string()) return issue_severity(key->get_ref<const std::string&>());
  }
  return issue_severity("");
}

// A direct member wins over a nested one at each level; after that, child objects are searched
// depth first in name order. In {"a":{"b":{"x":1}},"c":{"x":2}} the search for x finds 1. Arrays
// are not entered. The pointer refers into `value`, and a member holding null is still a hit, not
// a nullptr.
const nlohmann::json* find_json_key(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto direct = value.find(std::string(name));
  if (direct != value.end()) return &*direct;
  for (const auto& [member, child] : value.items()) {
    if (const auto* hit = find_json_key(child, name)) return hit;
  }
  return nullptr;
}

nlohmann::json build_page_json(const PageWithOutputs& page, const JsonlOptions& options) {
  nlohmann::json object = nlohmann::json::object();
  object["url"] = page.page.url;
  object["status_code"] = page.page.status_code;
  object["crawl_timestamp"] = page.page.crawl_timestamp;
  for (const auto& output : page.outputs) {
    auto value = read_stored_json(output.output_data);
    if (!value) continue;
    if (value->is_object()) {
      // N-gram maps and warnings are filtered only at the top level of an output; deeper members
      // of the same names stay as they are.
      if (!options.include_ngrams) {
        value->erase("ngrams_1");
        value->erase("ngrams_2");
        value->erase("ngrams_3");
      }
      const auto warnings = value->find("warnings");
      if (options.min_severity && warnings != value->end() && warnings->is_array()) {
        auto& list = *warnings;
        nlohmann::json kept = nlohmann::json::array();
        for (auto& w : list) {
          if (!below(w, options.min_severity)) kept.push_back(std::move(w));
        }
        list = std::move(kept);
      }
    }
    // Assignment by name lets a later output replace an earlier one with the same name.
    object[output.analyzer_name] = std::move(*value);
  }
  return object;
}

// One page's summary line, members in the order the summary has always written them.
static nlohmann::json summary_line(const PageWithOutputs& page, nlohmann::json warnings, nlohmann::json ttfb,
                                   nlohmann::json vitals_score) {
  nlohmann::json summary = nlohmann::json::object();
  summary["url"] = page.page.url;
  summary["status_code"] = page.page.status_code;
  summary["redirected_to"] = page.page.redirected_to ? nlohmann::json(*page.page.redirected_to) : nlohmann::json();
  // The count has to be read before the next line moves the array away.
  summary["warning_count"] = static_cast<std::uint64_t>(warnings.size());
  summary["warnings"] = std::move(warnings);
  summary["ttfb_millis"] = std::move(ttfb);
  summary["web_vitals_score"] = std::move(vitals_score);
  return summary;
}

// Expects an object already filtered by build_page_json, since no severity check is made here.
// Warnings are joined in the name order of the outputs, and only from a "warnings" array directly
// inside an output.
nlohmann::json build_summary_json(const nlohmann::json& page_object, const PageWithOutputs& page) {
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& [name, value] : page_object.items()) {
    if (name == "url" || name == "status_code" || name == "crawl_timestamp") continue;
    if (!value.is_object()) continue;
    const auto list = value.find("warnings");
    if (list == value.end() || !list->is_array()) continue;
    for (const auto& w : *list) warnings.push_back(w);
  }
  // The search covers the whole page object, so an output that itself bears the name is found
  // before a nested member. A value not found becomes null in the line.
  const auto* ttfb = find_json_key(page_object, "ttfb_millis");
  const auto* score = find_json_key(page_object, "web_vitals_score");
  return summary_line(page, std::move(warnings), ttfb != nullptr ? *ttfb : nlohmann::json(),
                      score != nullptr ? *score : nlohmann::json());
}

nlohmann::json aggregate_warnings(const PageSource& pages, const JsonlOptions& options) {
  SiteTally tally;
  // A failed page read gives a JSON null instead of a summary; the error text is not passed on.
  if (!tally_warnings(pages, options, tally)) return nullptr;
  std::vector<std::pair<const std::string*, const KeyTally*>> entries;
  for (const auto& [key, entry] : tally.keys) entries.emplace_back(&key, &entry);
  // Must order entries as write_site_summary does, largest count first and then by key, because
  // the map has no fixed order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second->count != b.second->count) return a.second->count > b.second->count;
    return *a.first < *b.first;
  });
  nlohmann::json aggregated = nlohmann::json::array();
  for (const auto& [key, entry] : entries) {
    nlohmann::json item = nlohmann::json::object();
    item["severity"] = std::string(severity_name(issue_severity(*key)));
    item["key"] = *key;
    item["count"] = entry->count;
    nlohmann::json urls = nlohmann::json::array();
    for (const std::uint32_t id : entry->urls) urls.push_back(tally.urls[id]);
    item["affected_urls"] = std::move(urls);
    aggregated.push_back(std::move(item));
  }
  nlohmann::json summary = nlohmann::json::object();
  summary["_record_type"] = "site_summary";
  summary["aggregated_warnings"] = std::move(aggregated);
  summary["total_pages"] = static_cast<std::uint64_t>(pages.size());
  summary["total_warnings"] = tally.total;
  return summary;
}

ReportResult write_jsonl(const PageSource& pages, const std::string& path,
                         const JsonlOptions& options) {
  // Each line is written from the stored texts, the same bytes as build_page_json's value.
  StoredValue::Filter filter;
  filter.drop_ngrams = !options.include_ngrams;
  // The lambda refers to `options`, so the filter must not outlive this call. Without a minimum
  // `drop_warning` stays empty, which means that nothing is dropped.
  if (options.min_severity) filter.drop_warning = [&](const nlohmann::json& w) { return below(w, options.min_severity); };
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  if (options.aggregate_warnings) {
    // Runs to its end before the page walk below starts, which makes the summary the first line of
    // the file.
    if (auto w = write_site_summary(*file, pages, options); !w) return w;
  }
  auto written = pages.each([&](const PageWithOutputs& page) {
    platform::JsonWriter out(platform::JsonLayout::compact);
    write_page_object(out, page, filter);
    std::string text = out.take();
    text += '\n';
    return file->write(text);
  });
  if (!written) return written;
  return file->close();
}

namespace {

// The value text of the first member named `name` that find_json_key would find in the
// object text (a direct member first, then each object member in name order, depth
// first); the text's objects list their names in order, each once. N-gram maps are
// passed over at the top when the lines leave them out.
std::optional<std::string_view> find_member_text(std::string_view text, std::string_view name, bool skip_ngrams) {
  platform::JsonScanner scan(text);
  if (!scan.take('{')) return std::nullopt;
  // Nested objects are set aside until the level has been scanned, because a direct member wins
  // even if it comes later: in {"a":{"x":1},"x":2} the search for x gives 2.
  std::vector<std::pair<std::string_view, std::string_view>> objects;
  std::optional<std::string_view> direct;
  if (!scan.take('}')) {
    for (;;) {
      std::string_view raw;
      bool escaped = false;
      if (!scan.string(raw, escaped) || !scan.take(':')) return std::nullopt;
      // Only a name with escapes is decoded into its own string; the others are compared straight
      // in the text.
      const std::string key = escaped ? platform::JsonScanner::decode(raw, true) : std::string();
      const std::string_view member = escaped ? std::string_view(key) : raw;
      const char first = scan.peek();
      const std::size_t from = scan.pos();
      if (!scan.skip_value()) return std::nullopt;
      const auto value = scan.text().substr(from, scan.pos() - from);
      const bool ngram = member == "ngrams_1" || member == "ngrams_2" || member == "ngrams_3";
      if (member == name && !(skip_ngrams && ngram)) {
        direct = value;
        break;
      }
      if (first == '{' && !(skip_ngrams && ngram)) objects.emplace_back(member, value);
      if (scan.take(',')) continue;
      break;
    }
  }
  if (direct) return direct;
  for (const auto& [member, value] : objects) {
    // The n-gram names are left out at the top level only, as build_page_json does, so nested
    // levels are searched without the exception.
    if (const auto hit = find_member_text(value, name, false)) return hit;
  }
  return std::nullopt;
}

}  // namespace

ReportResult write_jsonl_summary(const PageSource& pages, const std::string& path,
                                 const JsonlOptions& options) {
  StoredValue::Filter filter;
  filter.drop_ngrams = !options.include_ngrams;
  if (options.min_severity) filter.drop_warning = [&](const nlohmann::json& w) { return below(w, options.min_severity); };
  return write_lines(pages, path, options, [&](const PageWithOutputs& page) -> nlohmann::json {
    // The summary of the page object build_page_json would give, read from the texts
    // when they are written straight; a page with any other text is built whole.
    std::vector<std::optional<StoredValue>> values;
    // Being sorted by name, this visits outputs in the order of the page object's members. A
    // repeated name keeps the last index: outputs a, b, a give a at 2 and b at 1.
    std::map<std::string_view, std::size_t> members;
    for (std::size_t i = 0; i < page.outputs.size(); ++i) {
      // Unreadable outputs are stored too, as empty entries, so positions in `values` match those
      // in page.outputs.
      values.push_back(StoredValue::read(page.outputs[i].output_data));
      if (!values.back()) continue;
      // One such output sends the whole page down the other route, where build_page_json applies
      // the same options.
      if (!values.back()->straight()) return build_summary_json(build_page_json(page, options), page);
      members[page.outputs[i].analyzer_name] = i;
    }
    const auto text_of = [&](std::size_t i) { return std::string_view(page.outputs[i].output_data); };
    nlohmann::json warnings = nlohmann::json::array();
    for (const auto& [name, i] : members) {
      // The same three names are skipped in build_summary_json; both lists have to change
      // together.
      if (name == "url" || name == "status_code" || name == "crawl_timestamp") continue;
      // Each output's own top-level "warnings" array.
      const auto top = stored_members(text_of(i), std::array<std::string_view, 1>{"warnings"});
      if (!top || !(*top)[0] || (*top)[0]->front() != '[') continue;
      auto parsed = platform::parse_json(*(*top)[0]);
      if (!parsed) continue;
      for (auto& w : *parsed) {
        // The filter is tested first because it is empty when no minimum severity is set.
        if (!filter.drop_warning || !filter.drop_warning(w)) warnings.push_back(std::move(w));
      }
    }
    const auto found = [&](std::string_view key) -> nlohmann::json {
      // A page-object member of the name itself: the whole (filtered) output.
      if (const auto it = members.find(key); it != members.end()) {
        platform::JsonWriter out(platform::JsonLayout::compact);
        values[it->second]->write(out, filter);
        auto v = platform::parse_json(out.text());
        return v ? std::move(*v) : nlohmann::json();
      }
      // The first output in name order with a hit decides. An output that is not an object yields
      // none, because the scan needs an opening brace.
      for (const auto& [name, i] : members) {
        if (const auto hit = find_member_text(text_of(i), key, filter.drop_ngrams)) {
          auto v = platform::parse_json(*hit);
          return v ? std::move(*v) : nlohmann::json();
        }
      }
      return nlohmann::json();
    };
    return summary_line(page, std::move(warnings), found("ttfb_millis"), found("web_vitals_score"));
  });
}

}  // namespace corvane::seo_analyzer::output
