/*
 * Turns the stored outputs of a crawled page into the template context and into a finished HTML
 * file. The context builder copies checked members of the page's analysis first, then lets
 * separate output rows add to or replace them, and last derives the linkable URLs and the severity
 * counts from what the context then holds, so those two steps must stay at the end. Rendering
 * takes two passes: the context gives a fragment, and a second template wraps that fragment into
 * the document that is written. The short overloads find the analysis themselves, while the long
 * ones take it already parsed.
 */
#include "seo_analyzer/output/generators/html_page.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "platform/url.hpp"
#include "seo_analyzer/field_vitals/field_vitals.hpp"

namespace corvane::seo_analyzer::output {
namespace {

using nlohmann::json;

std::optional<json> parse_output(const storage::AnalyzerOutputRow& row) { return read_stored_json(row.output_data); }

// The unsigned test comes first, so a value above the signed 64-bit maximum is accepted without
// being read as signed. Floating-point numbers fail both tests, so 3.0 is refused while 3 passes.
bool is_non_negative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Gives an array in any case, empty when the member is missing or is no array. Elements that are
// not strings are dropped: ["/a", 3, null] becomes ["/a"].
json text_elements(const json& analysis, const char* member) {
  json out = json::array();
  if (!analysis.is_object()) return out;
  const auto it = analysis.find(member);
  if (it == analysis.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e);
  }
  return out;
}

// Every URL of the context that the built-in templates may turn into a link or image.
void collect_linkable(const json& v, json& into) {
  // Other types are passed over, so callers may hand in stored values unchecked. The URL becomes
  // an object key, which makes repeats collapse into one entry.
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (is_linkable_url(text)) into[text] = true;
  }
}

}  // namespace

nlohmann::json keyword_score_json(const KeywordScore& k) { return json{{"keyword", k.keyword}, {"score", k.score}}; }

bool is_linkable_url(std::string_view url) {
  const auto parsed = platform::Url::parse(url);
  if (!parsed) return false;
  return parsed->scheme() == "http" || parsed->scheme() == "https";
}

std::vector<KeywordScore> page_keyword_scores(const nlohmann::json& analysis) {
  std::vector<KeywordScore> list;
  if (analysis.is_object()) {
    for (const char* member : {"ngrams_1", "ngrams_2", "ngrams_3"}) {
      const auto it = analysis.find(member);
      if (it == analysis.end() || !it->is_object()) continue;
      for (const auto& [term, count] : it->items()) {  // nlohmann::json objects iterate in name order
        // A count that is negative, fractional or not a number drops its term only; the rest of
        // the map is still read.
        if (is_non_negative_integer(count)) list.push_back({term, static_cast<double>(count.get<std::uint64_t>())});
      }
    }
  }
  // The sort must be stable: the list was filled by n-gram size and then by name, and that order
  // settles ties. With web 5 and seo 3 in ngrams_1 and "web site" 5 in ngrams_2, the result is
  // web, web site, seo.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (list.size() > 50) list.resize(50);
  return list;
}

namespace {

std::optional<json> first_analysis(const PageWithOutputs& page) {
  for (const auto& row : page.outputs) {
    if (row.analyzer_name != "complete_analysis") continue;
    // An unreadable row does not end the search; a later row of the same name can still supply the
    // analysis.
    if (auto v = parse_output(row)) return v;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json build_page_context(const PageWithOutputs& page) {
  const auto analysis = first_analysis(page);
  // The pointer refers to the local optional, which outlives the call. Null means that no readable
  // analysis was found, which the long overload treats differently from an analysis without
  // members.
  return build_page_context(page, analysis ? &*analysis : nullptr, nullptr);
}

nlohmann::json build_page_context(const PageWithOutputs& page, const nlohmann::json* analysis,
                                  const nlohmann::json* origin_field_vitals, const std::vector<KeywordScore>* keywords) {
  // Members are read only from an object; any other stored value acts as an analysis
  // without members.
  const json empty = json::object();
  const json& a = analysis != nullptr && analysis->is_object() ? *analysis : empty;
  // Guards the reads of `a` below: it is const, and operator[] on a const JSON object must not be
  // given a missing key.
  auto has = [&](const char* name) { return a.contains(name); };

  json ctx = json::object();
  ctx["url"] = page.page.url;
  ctx["date"] = page.page.crawl_timestamp;
  ctx["title"] = has("title") && a["title"].is_string() ? a["title"] : json("No Title");
  if (analysis != nullptr) {
    for (const char* name : {"title", "description", "author", "hostname", "sitename", "og_title", "og_description",
                             "og_image", "twitter_title", "twitter_description", "twitter_image"}) {
      // A member of another type becomes null, while an absent one sets nothing. The "No Title"
      // fallback above therefore stands only when the analysis has no title member at all.
      if (has(name)) ctx[name] = a[name].is_string() ? a[name] : json(nullptr);
    }
    bool social = false;
    for (const char* name :
         {"og_title", "og_description", "og_image", "twitter_title", "twitter_description", "twitter_image"}) {
      // Presence alone counts here, whatever the type of the value.
      social = social || has(name);
    }
    ctx["has_social_media"] = social;
    if (has("web_vitals_score")) {
      ctx["web_vitals_score"] = a["web_vitals_score"].is_number() ? json(a["web_vitals_score"].get<double>()) : json(nullptr);
    }
    if (has("web_vitals_metrics")) ctx["web_vitals_metrics"] = a["web_vitals_metrics"];
    if (has("web_vitals_recommendations")) ctx["web_vitals_recommendations"] = a["web_vitals_recommendations"];
    if (has("ssl_expiration_date")) {
      ctx["ssl_expiration_date"] = a["ssl_expiration_date"].is_string() ? a["ssl_expiration_date"] : json(nullptr);
    }
    // A null value counts as absent, so neither the member nor its flag is set.
    if (has("accessibility_analysis") && !a["accessibility_analysis"].is_null()) {
      ctx["accessibility_analysis"] = a["accessibility_analysis"];
      ctx["has_accessibility_analysis"] = true;
    }
    // The crawl keeps the language-model answers inside the page's analysis; an output of
    // the section's own name (below) still replaces them.
    for (const char* name : {"anthropic_analysis", "deepseek_analysis", "openai_analysis", "gemini_analysis"}) {
      if (has(name) && a[name].is_object()) {
        ctx[name] = a[name];
        ctx[fmt::format("has_{}", name)] = true;
      }
    }
  }
  // Set even without an analysis; a missing, negative or fractional count gives 0.
  ctx["total_word_count"] =
      has("total_word_count") && is_non_negative_integer(a["total_word_count"]) ? a["total_word_count"] : json(0);
  for (const char* name : {"internal_links", "external_links", "stylesheets", "scripts", "images"}) {
    // These five members exist from here on, as empty arrays if need be, so the URL loop further
    // down can index them without a check.
    ctx[name] = text_elements(a, name);
  }
  if (analysis != nullptr) {
    if (has("keyword_analysis")) {
      ctx["keyword_analysis"] = a["keyword_analysis"];
    } else {
      json rows = json::array();
      // Rows handed in by the caller win over computing them, because the analysis passed along
      // may no longer hold its n-gram maps. A stored "keyword_analysis" wins over both.
      for (const auto& k : keywords != nullptr ? *keywords : page_keyword_scores(a)) rows.push_back(keyword_score_json(k));
      ctx["keyword_analysis"] = std::move(rows);
    }
  }

  json warnings = json::array();
  for (const auto& row : page.outputs) {
    if (row.analyzer_name != "warnings") continue;
    auto v = parse_output(row);
    if (!v) continue;
    if (v->is_array()) {
      // Arrays are flattened and any other value is added whole, so one row holding [w1, w2] and
      // another holding w3 give [w1, w2, w3].
      for (auto& e : *v) warnings.push_back(std::move(e));
    } else {
      warnings.push_back(std::move(*v));
    }
  }
  if (!warnings.empty()) ctx["warnings"] = std::move(warnings);

  for (const auto& row : page.outputs) {
    if (row.analyzer_name != "field_vitals") continue;
    if (const auto record = field_vitals::read_field_vitals_row(row.output_data)) {
      ctx["field_vitals"] = field_vitals::field_vitals_rows_for_report(*record);
      // The first readable record wins and later rows are ignored.
      break;
    }
  }
  if (origin_field_vitals != nullptr) ctx["origin_field_vitals"] = *origin_field_vitals;

  for (const auto& row : page.outputs) {
    for (const char* provider : {"anthropic", "deepseek", "openai", "gemini"}) {
      const std::string name = fmt::format("{}_analysis", provider);
      if (row.analyzer_name != name) continue;
      if (auto v = parse_output(row)) {
        // Any readable JSON value is taken here, not only an object, and a later row of the same
        // provider replaces an earlier one. This loop must run after the analysis members are
        // copied, or the embedded answer would win.
        ctx[name] = std::move(*v);
        ctx[fmt::format("has_{}", name)] = true;
      }
    }
  }

  // Helpers of the built-in templates: which URLs may become links (http and https
  // only, so a stored "javascript:" href stays text), and the warnings per severity.
  json linkable = json::object();
  collect_linkable(ctx["url"], linkable);
  for (const char* name : {"internal_links", "external_links", "stylesheets", "scripts", "images"}) {
    for (const auto& u : ctx[name]) collect_linkable(u, linkable);
  }
  for (const char* name : {"og_image", "twitter_image"}) {
    // The check is needed because operator[] on the non-const context would insert a null member
    // for a missing name.
    if (ctx.contains(name)) collect_linkable(ctx[name], linkable);
  }
  // All five groups start at 0 so that they are present even without warnings. Severities
  // critical, low, low and "info" plus one bare string give critical 1, low 2, other 2, and 0 for
  // the rest.
  json counts = {{"critical", 0}, {"high", 0}, {"medium", 0}, {"low", 0}, {"other", 0}};
  if (ctx.contains("warnings")) {
    for (const auto& w : ctx["warnings"]) {
      if (!w.is_object()) {
        counts["other"] = counts["other"].get<int>() + 1;
        continue;
      }
      if (w.contains("link")) collect_linkable(w["link"], linkable);
      const auto sev = w.contains("severity") && w["severity"].is_string() ? w["severity"].get<std::string>() : "";
      // The pointer may refer into `sev`, which lives until the end of this iteration.
      const char* group = (sev == "critical" || sev == "high" || sev == "medium" || sev == "low") ? sev.c_str() : "other";
      counts[group] = counts[group].get<int>() + 1;
    }
  }
  if (ctx.contains("accessibility_analysis") && ctx["accessibility_analysis"].is_object()) {
    const auto& acc = ctx["accessibility_analysis"];
    if (acc.contains("violations") && acc["violations"].is_array()) {
      for (const auto& v : acc["violations"]) {
        if (v.is_object() && v.contains("link")) collect_linkable(v["link"], linkable);
      }
    }
  }
  ctx["linkable_urls"] = std::move(linkable);
  ctx["warning_severity_counts"] = std::move(counts);
  return ctx;
}

tl::expected<void, ReportError> render_page_context(const platform::TemplateSet& templates,
                                                        const std::filesystem::path& pages_dir,
                                                        const PageWithOutputs& page) {
  const auto analysis = first_analysis(page);
  return render_page_file(templates, pages_dir / (page_file_stem(page.page.url) + ".html"), page,
                          analysis ? &*analysis : nullptr, nullptr);
}

tl::expected<void, ReportError> render_page_file(const platform::TemplateSet& templates,
                                                 const std::filesystem::path& file, const PageWithOutputs& page,
                                                 const nlohmann::json* analysis,
                                                 const nlohmann::json* origin_field_vitals,
                                                 const std::vector<KeywordScore>* keywords) {
  const json ctx = build_page_context(page, analysis, origin_field_vitals, keywords);
  auto fragment = templates.render("page.html", ctx);
  // Both render steps return before anything is written, so a template error leaves the target
  // file untouched.
  if (!fragment) return tl::unexpected(ReportError{fragment.error().display()});

  json doc = json::object();
  doc["url"] = page.page.url;
  // The wrapper has its own fallback title, "N/A", independent of the one in the page context.
  doc["title"] = analysis != nullptr && analysis->is_object() && analysis->contains("title") &&
                         (*analysis)["title"].is_string()
                     ? (*analysis)["title"]
                     : json("N/A");
  doc["page_content"] = std::move(*fragment);
  // The wrapper does not see the page context, so it gets its own set, holding at most the page's
  // URL.
  doc["linkable_urls"] = json::object();
  if (is_linkable_url(page.page.url)) doc["linkable_urls"][page.page.url] = true;
  auto document = templates.render("page_file.html", doc);
  if (!document) return tl::unexpected(ReportError{document.error().display()});

  return write_whole_file(file.string(), *document);
}

}  // namespace corvane::seo_analyzer::output
