/*
 * Runs nine checks over one parsed page and returns what they raise as one list, while the details
 * of each step go into the analyzer's own record lists. An issue held by a record is also copied
 * into the returned list, so both views must be kept in step. The order of steps matters: the
 * essential-name check reads the tag records of the first step, and microdata is read only while
 * the JSON-LD step has left no item. Required properties come from small constant tables, looked
 * up by the type that the page itself declares.
 */
#include "seo_analyzer/analyzers/metadata.hpp"

#include <set>
#include <string>
#include <utility>

#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/analyzers/structured_data.hpp"
#include "seo_analyzer/utils/ascii_iequals.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"

namespace corvane::seo_analyzer::analyzers {

namespace {

using Requirements = std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;

// Lookups walk these short tables in order; no hashing is worth it at five rows.
const std::vector<std::string_view>* find_requirements(const Requirements& table, std::string_view type) {
  // The comparison is case-sensitive, so "article" finds the Open Graph row and "Article" does
  // not.
  for (const auto& [name, props] : table) {
    if (name == type) return &props;
  }
  // Null means the type has no row, which callers take as nothing required rather than as an
  // error.
  return nullptr;
}

// Properties are written as tag_map leaves them, with "og:" removed: a tag named "og:price:amount"
// satisfies "price:amount".
const Requirements& open_graph_requirements() {
  static const Requirements table{
      {"article", {"published_time", "modified_time", "author"}},
      {"profile", {"first_name", "last_name", "username"}},
      {"book", {"author", "isbn", "release_date"}},
      {"product", {"price:amount", "price:currency"}},
  };
  return table;
}

const Requirements& twitter_card_requirements() {
  static const Requirements table{
      {"summary", {"card", "title", "description"}},
      {"summary_large_image", {"card", "title", "description", "image"}},
      {"app", {"card", "app:id:iphone", "app:id:ipad", "app:id:googleplay"}},
      {"player", {"card", "player", "player:width", "player:height"}},
  };
  return table;
}

// Keys are compared with the bare "@type" string, so a type written as a full URL finds no row and
// has no required properties.
const Requirements& schema_type_requirements() {
  static const Requirements table{
      {"Article", {"headline"}},
      {"Product", {"name"}},
      {"Event", {"name", "startDate", "location"}},
      {"Organization", {"name"}},
      {"Person", {"name"}},
  };
  return table;
}

// Only these names get content checks; other meta tags are recorded with an empty issue list.
// Names must be given here in lower case, because analyze lower-cases the tag's name before
// asking.
bool is_validated_name(std::string_view name) {
  return name == "description" || name == "viewport" || name == "robots" || name == "author";
}

// A page without "robots" or "author" raises nothing; only these two must be present.
constexpr std::string_view kEssentialNames[] = {"description", "viewport"};

struct Selectors {
  platform::Selector meta = fixed_selector("meta");
  platform::Selector title = fixed_selector("head title, title");
  platform::Selector h1 = fixed_selector("h1");
  platform::Selector link_rel_href = fixed_selector("link[rel][href]");
  platform::Selector og = fixed_selector("meta[property^=\"og:\"]");
  platform::Selector twitter = fixed_selector("meta[name^=\"twitter:\"]");
  platform::Selector json_ld = fixed_selector("script[type=\"application/ld+json\"]");
  platform::Selector itemtype = fixed_selector("[itemtype]");
  platform::Selector itemprop = fixed_selector("[itemprop]");
};

// The selectors are built at the first call and then shared by all pages. Initialisation of a
// function-local static is guarded by the language, so concurrent first calls are fine.
const Selectors& selectors() {
  static const Selectors s;
  return s;
}

void raise(std::vector<WarningOutput>& out, std::string_view key) { out.push_back(new_issue(key)); }
void raise(std::vector<WarningOutput>& out, std::string_view key, MessageParams params) {
  out.push_back(new_issue_with_params(key, params));
}

// Copies the stretches between matches: "og:og:type" without "og:" gives "type", since the search
// resumes right after each match. `what` must not be empty, because an empty match would never
// move `pos` forward and the loop would not end.
std::string remove_all(std::string_view text, std::string_view what) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    pos = at + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

using utils::ascii_iequals;

// Checks of one validated meta name beyond its emptiness and length.
void check_named_content(std::string_view name, std::string_view content, std::vector<WarningOutput>& tag) {
  // These are plain substring tests, sensitive to case and spacing: "width = device-width" counts
  // as having no width.
  if (name == "viewport") {
    if (content.find("width=") == std::string_view::npos) raise(tag, "meta.viewport_missing_width");
    if (content.find("initial-scale=") == std::string_view::npos) raise(tag, "meta.viewport_missing_scale");
    if (content.find("user-scalable=no") != std::string_view::npos) raise(tag, "meta.viewport_no_zoom");
  } else if (name == "description") {
    // Length is counted in code points, so accented or non-Latin text is not penalised for its
    // longer encoding. Both bounds are inclusive: 50 and 160 pass, 49 and 161 raise an issue.
    const std::size_t n = platform::code_point_count(content);
    if (n < 50) raise(tag, "meta.description_too_short");
    if (n > 160) raise(tag, "meta.description_too_long");
  } else if (name == "robots") {
    // Whole directives are compared, not substrings, since "noindex" contains "index" and would
    // otherwise conflict with itself. "NoIndex, follow" becomes {"follow", "noindex"} and raises
    // only the noindex issue; "index, noindex" raises the conflict as well.
    std::set<std::string> directives;
    std::size_t pos = 0;
    while (true) {
      const auto comma = content.find(',', pos);
      const auto piece = content.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      directives.insert(platform::to_lower(platform::trim_white_space(piece)));
      // The last piece has no comma after it, so the loop may stop only after that piece has been
      // inserted.
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    const auto has = [&](const char* d) { return directives.count(d) != 0; };
    if (has("index") && has("noindex")) raise(tag, "meta.robots_conflicting_index");
    if (has("follow") && has("nofollow")) raise(tag, "meta.robots_conflicting_follow");
    if (has("noindex") || has("none")) raise(tag, "meta.page_noindex");
  }
}

// The tag map of the Open Graph and Twitter Card steps: `prefix` removed everywhere
// from the name, a later element replacing an earlier value.
std::map<std::string, std::string> tag_map(const platform::HtmlDocument& document, const platform::Selector& sel,
                                           std::string_view name_attr, std::string_view prefix) {
  std::map<std::string, std::string> map;
  for (const auto& el : document.select(sel)) {
    const auto name = el.attr(name_attr);
    const auto content = el.attr("content");
    // A tag lacking either attribute is left out entirely, whereas one with an empty content still
    // enters the map and so counts as present for the required properties.
    if (!name || !content) continue;
    map[remove_all(*name, prefix)] = std::string(*content);
  }
  return map;
}

// Raises one issue per absent property, in table order. An empty or unknown `type` gives an empty
// result. `param` is the placeholder name under which the message receives the property, which
// differs between the two callers.
std::vector<WarningOutput> missing_requirements(const Requirements& table, const std::string& type,
                                                const std::map<std::string, std::string>& map,
                                                std::string_view key, std::string_view param) {
  std::vector<WarningOutput> out;
  if (const auto* required = find_requirements(table, type)) {
    for (const auto prop : *required) {
      if (map.count(std::string(prop)) == 0) {
        raise(out, key, {{"type", type}, {std::string(param), std::string(prop)}});
      }
    }
  }
  return out;
}

}  // namespace

std::vector<WarningOutput> MetadataAnalyzer::analyze(const platform::HtmlDocument& document,
                                                     const platform::Url& page_url) {
  const Selectors& sel = selectors();
  std::vector<WarningOutput> issues;

  // 1. Meta tags.
  for (const auto& el : document.select(sel.meta)) {
    // "property" is consulted only when there is no "name". A tag with neither, such as a charset
    // declaration, is still recorded, under an empty name.
    std::string_view raw_name;
    if (const auto n = el.attr("name")) {
      raw_name = *n;
    } else if (const auto p = el.attr("property")) {
      raw_name = *p;
    }
    std::string name = platform::to_lower(platform::trim_white_space(raw_name));
    const std::string content(el.attr("content").value_or(""));
    std::vector<WarningOutput> tag_issues;
    if (is_validated_name(name)) {
      // A blank content does not end the checks: check_named_content still runs below, so a blank
      // description raises both the missing-content and the too-short issue. The missing-content
      // issue goes only to the returned list, not to the tag's record.
      if (platform::trim_white_space(content).empty()) {
        raise(issues, "meta.missing_content", {{"name", name}});
      } else if (content.size() < 5) {
        raise(tag_issues, "meta.content_too_short", {{"name", name}});
        issues.push_back(tag_issues.back());
      }
      // The too-short issue has already been copied to `issues`, so only what is added from here
      // on may be copied. For the description "Shop" (4 bytes) `before` is 1, and just the
      // description-length issue at index 1 follows; copying from the start would report the first
      // one twice.
      const std::size_t before = tag_issues.size();
      check_named_content(name, content, tag_issues);
      issues.insert(issues.end(), tag_issues.begin() + static_cast<std::ptrdiff_t>(before), tag_issues.end());
    }
    meta_tags.push_back(MetaTagRecord{std::move(name), content, std::move(tag_issues)});
  }

  // 2. Essential names.
  std::set<std::string_view> names;
  // The set holds views into the strings of `meta_tags`, so that list must not change while
  // `names` is in use. A tag with blank content still counts as present.
  for (const auto& tag : meta_tags) names.insert(tag.name);
  for (const auto essential : kEssentialNames) {
    if (names.count(essential) == 0) raise(issues, "meta.missing_essential", {{"name", std::string(essential)}});
  }

  // 3. Title: the first matching element decides, even when a later one has text.
  const auto title = document.select_first(sel.title);
  const std::string title_text = title ? title->text() : std::string();
  const auto trimmed_title = platform::trim_white_space(title_text);
  if (trimmed_title.empty()) {
    raise(issues, "meta.missing_title");
  } else if (const std::size_t n = platform::code_point_count(trimmed_title); n > 60) {
    raise(issues, "meta.title_too_long", {{"length", std::to_string(n)}, {"max", "60"}});
  }

  // 4. h1 headings.
  const std::size_t h1_count = document.select(sel.h1).size();
  if (h1_count == 0) {
    raise(issues, "content.missing_h1");
  } else if (h1_count >= 2) {
    raise(issues, "content.multiple_h1", {{"count", std::to_string(h1_count)}});
  }

  // 5. Canonical link.
  std::vector<std::string> canonicals;
  for (const auto& el : document.select(sel.link_rel_href)) {
    // "rel" is a list of tokens, so "alternate Canonical" counts too. The break keeps a link that
    // repeats the token from being counted twice.
    for (const auto token : platform::split_white_space(el.attr("rel").value_or(""))) {
      if (ascii_iequals(token, "canonical")) {
        canonicals.emplace_back(el.attr("href").value_or(""));
        break;
      }
    }
  }
  if (canonicals.empty()) {
    raise(issues, "meta.missing_canonical");
  } else {
    if (canonicals.size() >= 2) {
      raise(issues, "meta.multiple_canonical", {{"count", std::to_string(canonicals.size())}});
    }
    // With several canonical links only the first in the list is examined further; the others just
    // add to the count.
    check_canonical_url(canonicals.front(), page_url, issues);
  }

  // 6. Open Graph.
  if (check_open_graph) {
    auto map = tag_map(document, sel.og, "property", "og:");
    if (map.empty()) {
      raise(issues, "meta.no_opengraph");
    } else {
      // Without "og:type" the type stays empty, no table row matches, and no missing property is
      // reported.
      const auto type_it = map.find("type");
      std::string og_type = type_it == map.end() ? std::string() : type_it->second;
      std::vector<WarningOutput> og_issues;
      if (check_required_properties) {
        og_issues = missing_requirements(open_graph_requirements(), og_type, map, "meta.og_missing_property", "prop");
      }
      // The issues are copied out before the next statement moves them into the record; the other
      // way round the returned list would lose them.
      issues.insert(issues.end(), og_issues.begin(), og_issues.end());
      open_graph.push_back(OpenGraphRecord{std::move(og_type), std::move(map), std::move(og_issues)});
    }
  }

  // 7. Twitter Card (only name= attributes are read).
  if (check_twitter_card) {
    auto map = tag_map(document, sel.twitter, "name", "twitter:");
    if (map.empty()) {
      raise(issues, "meta.no_twitter_card");
    } else {
      const auto card_it = map.find("card");
      std::string card_type = card_it == map.end() ? std::string() : card_it->second;
      std::vector<WarningOutput> card_issues;
      if (check_required_properties) {
        card_issues =
            missing_requirements(twitter_card_requirements(), card_type, map, "meta.twitter_missing_field", "field");
      }
      issues.insert(issues.end(), card_issues.begin(), card_issues.end());
      twitter_cards.push_back(TwitterCardRecord{std::move(card_type), std::move(map), std::move(card_issues)});
    }
  }

  // 8. JSON-LD.
  if (check_schema) {
    for (const auto& el : document.select(sel.json_ld)) {
      // Depth-limited like the structured-data analyzer's reading of the same script:
      // the properties below are copies, and copying recurses once per level.
      auto parsed = platform::parse_json(el.inner_html(), std::size_t{64} << 20, kMaxJsonLdDepth);
      if (!parsed) {
        const auto& error = parsed.error();
        raise(issues, "meta.schema_invalid_json",
              {{"error", error.kind == platform::JsonError::Kind::too_deep ? error.display() : error.detail}});
        // One unreadable script does not stop the others from being checked.
        continue;
      }
      check_schema_types(*parsed, issues);
    }
  }

  // 9. Microdata, only when JSON-LD recorded no item.
  if (check_schema && schema_items.empty()) {
    for (const auto& el : document.select(sel.itemtype)) {
      const std::string_view itemtype = el.attr("itemtype").value_or("");
      if (itemtype.find("schema.org") == std::string_view::npos) continue;
      // The type is what follows the last slash: an itemtype ending in "/Product" gives "Product".
      const auto slash = itemtype.rfind('/');
      SchemaItemRecord item;
      item.schema_type = std::string(slash == std::string_view::npos ? itemtype : itemtype.substr(slash + 1));
      // When a property name occurs more than once, the last element's text replaces the earlier
      // ones. Required properties are not checked for microdata.
      for (const auto& prop : el.select(sel.itemprop)) {
        item.properties[std::string(prop.attr("itemprop").value_or(""))] = prop.text();
      }
      item.issues.push_back(new_issue("meta.schema_using_microdata"));
      issues.push_back(item.issues.back());
      schema_items.push_back(std::move(item));
    }
  }
  return issues;
}

void MetadataAnalyzer::check_schema_types(const nlohmann::json& root, std::vector<WarningOutput>& issues) {
  // Depth-first with an explicit stack (children pushed in reverse, so they are visited
  // in order): a page can nest arrays as deep as the JSON reader accepts, far deeper
  // than the call stack would take.
  std::vector<const nlohmann::json*> pending{&root};
  const auto push_children = [&pending](const nlohmann::json& array) {
    // For [A, B] this pushes B and then A, so A is popped and reported first.
    for (auto it = array.rbegin(); it != array.rend(); ++it) pending.push_back(&*it);
  };
  while (!pending.empty()) {
    // The reference is to the JSON node, not to the stack slot, so it outlives the pop and any
    // growth of `pending`. The nodes belong to `root`, which must stay unchanged during the walk.
    const nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_array()) {
      push_children(value);
      continue;
    }
    if (value.is_object()) {
      // "@graph" takes precedence: the wrapping object is never recorded as an item, only what the
      // graph holds.
      if (const auto graph = value.find("@graph"); graph != value.end()) {
        // The object's own "@type" is not examined.
        if (graph->is_array()) {
          push_children(*graph);
        } else {
          pending.push_back(&*graph);
        }
        continue;
      }
      const std::string* type = nullptr;
      if (const auto t = value.find("@type"); t != value.end()) {
        if (t->is_string()) {
          type = t->get_ptr<const std::string*>();
        } else if (t->is_array()) {
          // The first string in the list decides: ["Product", "Offer"] is treated as "Product". A
          // list without a string leaves `type` null.
          for (const auto& element : *t) {
            if (element.is_string()) {
              type = element.get_ptr<const std::string*>();
              break;
            }
          }
        }
      }
      if (type != nullptr) {
        SchemaItemRecord item;
        item.schema_type = *type;
        // Members are copied whole and not walked, so a typed object nested in one, such as an
        // "author", does not become an item of its own.
        for (const auto& [name, member] : value.items()) {
          if (name != "@type" && name != "@context") item.properties[name] = member;
        }
        if (check_required_properties) {
          if (const auto* required = find_requirements(schema_type_requirements(), item.schema_type)) {
            for (const auto prop : *required) {
              // A member holding null still counts as present.
              if (item.properties.count(std::string(prop)) == 0) {
                raise(item.issues, "meta.schema_missing_property",
                      {{"type", item.schema_type}, {"prop", std::string(prop)}});
              }
            }
          }
        }
        issues.insert(issues.end(), item.issues.begin(), item.issues.end());
        schema_items.push_back(std::move(item));
        continue;
      }
    }
    // Reached by scalars, null and objects without a usable "@type". An empty array raises
    // nothing, since it only pushes its children.
    raise(issues, "meta.schema_missing_type");
  }
}

std::vector<WarningOutput> analyze_metadata(MetadataAnalyzer& analyzer, const platform::HtmlDocument& document,
                                            const platform::Url& page_url) {
  return analyzer.analyze(document, page_url);
}

void check_canonical_url(std::string_view href, const platform::Url& page_url, std::vector<WarningOutput>& issues) {
  if (platform::trim_white_space(href).empty()) {
    raise(issues, "meta.canonical_empty");
    return;
  }
  const std::string cleaned = utils::unescape_quoted(href);
  auto parsed = platform::Url::parse(cleaned);
  // The page URL is used only when the text does not parse alone. A relative "/a?x=1" then takes
  // the page's scheme, so on an http page it raises both the query and the not-https issue.
  if (!parsed) parsed = platform::Url::parse(cleaned, &page_url);
  if (!parsed) {
    raise(issues, "meta.canonical_invalid_format");
    return;
  }
  // These three tests are independent, so one URL can raise all of them.
  if (parsed->fragment()) raise(issues, "meta.canonical_has_fragment");
  if (parsed->query()) raise(issues, "meta.canonical_has_query");
  if (parsed->scheme() != "https") raise(issues, "meta.canonical_not_https");
}

}  // namespace corvane::seo_analyzer::analyzers
