#include "seo_analyzer/page_output.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"

namespace corvane::seo_analyzer {

namespace {

using platform::JsonWriter;

void write_texts(JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& t : texts) out.string(t);
  out.end_array();
}

void write_text_list_map(JsonWriter& out, const std::optional<TextListMap>& map) {
  if (!map) {
    out.null();
    return;
  }
  out.begin_object();
  for (const auto& [name, texts] : *map) {
    out.key(name);
    write_texts(out, texts);
  }
  out.end_object();
}

void write_ngrams(JsonWriter& out, const std::optional<NgramCounts>& ngrams) {
  if (!ngrams) {
    out.null();
    return;
  }
  out.begin_object();
  for (const auto& [text, count] : *ngrams) out.key(text).u64(count);
  out.end_object();
}

void write_optional_u64(JsonWriter& out, const std::optional<std::uint64_t>& v) {
  if (v) {
    out.u64(*v);
  } else {
    out.null();
  }
}

template <class T>
void write_optional(JsonWriter& out, const std::optional<T>& v) {
  if (v) {
    write_json(out, *v);
  } else {
    out.null();
  }
}

// Both forms of the record have the same member names.
template <class Page>
void write_page(const Page& p, JsonWriter& out) {
  out.begin_object();
  out.key("url").string(p.url);
  out.key("base_domain").string(p.base_domain);
  out.key("encoding").string(p.encoding);
  out.key("title").optional_string(p.title);
  out.key("description").optional_string(p.description);
  out.key("author").optional_string(p.author);
  out.key("hostname").optional_string(p.hostname);
  out.key("sitename").optional_string(p.sitename);
  out.key("date").optional_string(p.date);
  out.key("og_title").optional_string(p.og_title);
  out.key("og_description").optional_string(p.og_description);
  out.key("og_image").optional_string(p.og_image);
  out.key("twitter_title").optional_string(p.twitter_title);
  out.key("twitter_description").optional_string(p.twitter_description);
  out.key("twitter_image").optional_string(p.twitter_image);
  out.key("warnings");
  write_json(out, p.warnings);
  out.key("internal_links");
  write_texts(out, p.internal_links);
  out.key("external_links");
  write_texts(out, p.external_links);
  out.key("total_word_count").u64(p.total_word_count);
  out.key("content_hash").optional_string(p.content_hash);
  out.key("headings");
  write_text_list_map(out, p.headings);
  out.key("additional_info");
  write_text_list_map(out, p.additional_info);
  out.key("ttfb_millis");
  write_optional_u64(out, p.ttfb_millis);
  out.key("total_load_time_millis");
  write_optional_u64(out, p.total_load_time_millis);
  out.key("stylesheets");
  write_texts(out, p.stylesheets);
  out.key("scripts");
  write_texts(out, p.scripts);
  out.key("images");
  write_texts(out, p.images);
  out.key("web_vitals_metrics").begin_object();
  for (const auto& [name, metric] : p.web_vitals_metrics) {
    out.key(name);
    write_json(out, metric);
  }
  out.end_object();
  out.key("web_vitals_score").f64(p.web_vitals_score);
  out.key("web_vitals_recommendations");
  write_texts(out, p.web_vitals_recommendations);
  out.key("css_analysis");
  write_optional(out, p.css_analysis);
  out.key("structured_data_analysis");
  write_optional(out, p.structured_data_analysis);
  out.key("javascript_analysis");
  write_optional(out, p.javascript_analysis);
  out.key("anthropic_analysis");
  write_optional(out, p.anthropic_analysis);
  out.key("deepseek_analysis");
  write_optional(out, p.deepseek_analysis);
  out.key("openai_analysis");
  write_optional(out, p.openai_analysis);
  out.key("gemini_analysis");
  write_optional(out, p.gemini_analysis);
  out.key("accessibility_analysis");
  write_optional(out, p.accessibility_analysis);
  out.key("link_analysis");
  if (p.link_analysis) {
    out.begin_array();
    for (const auto& link : *p.link_analysis) write_json(out, link);
    out.end_array();
  } else {
    out.null();
  }
  out.key("ssl_expiration_date").optional_string(p.ssl_expiration_date);
  out.key("ssl_issuer_name").optional_string(p.ssl_issuer_name);
  out.key("ngrams_1");
  write_ngrams(out, p.ngrams_1);
  out.key("ngrams_2");
  write_ngrams(out, p.ngrams_2);
  out.key("ngrams_3");
  write_ngrams(out, p.ngrams_3);
  out.key("redirected_to").optional_string(p.redirected_to);
  out.end_object();
}

}  // namespace

void serialize_page_output(const PageOutput& p, JsonWriter& out) { write_page(p, out); }
void serialize_page_output(const PageOutputRefs& p, JsonWriter& out) { write_page(p, out); }

std::string page_output_pretty_text(const PageOutput& page) {
  JsonWriter out(platform::JsonLayout::pretty, 2, 128);
  serialize_page_output(page, out);
  return out.take();
}

tl::expected<std::string, RecordReadError> to_stored_json(std::string_view json_text) {
  if (platform::json_nesting_depth(json_text, kStoredJsonMaxDepth) > kStoredJsonMaxDepth) {
    return tl::make_unexpected(RecordReadError{RecordReadError::Kind::too_deep,
                                               std::to_string(kStoredJsonMaxDepth), {}});
  }
  auto value = platform::parse_json(json_text);
  if (!value) {
    return tl::make_unexpected(
        RecordReadError{RecordReadError::Kind::syntax, value.error().display(), {}});
  }
  // nlohmann::json keeps object members sorted by name; the writer keeps number forms.
  return platform::write_json(*value, platform::JsonLayout::compact);
}

}  // namespace corvane::seo_analyzer
