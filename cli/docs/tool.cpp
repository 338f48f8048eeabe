/*
 * Answers a documentation request with one JSON text. An issue key that is not blank wins over the
 * query and leads to that issue's reference page, without the corpus being asked for. Otherwise
 * the source's current corpus is taken once, and a query that is not blank searches it, while
 * anything else lists its pages. Search and page-list answers leave through docs_answer_notes,
 * which records where the text came from; issue answers are dumped on their own. Failures become
 * members of the JSON, and no state is kept between calls.
 */
#include "cli/docs/tool.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/docs/corpus.hpp"
#include "cli/docs/source.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/issue_line.hpp"

#ifndef CORVANE_DOCS_SUPPORT_EMAIL
#error "CORVANE_DOCS_SUPPORT_EMAIL must be set by the build"
#endif

namespace corvane::cli::docs {

namespace {

using nlohmann::json;  // members kept in byte order of their keys, as the answers need

// Counted in code points, not bytes, so a page in a non-Latin script may take several times as
// many bytes.
constexpr std::size_t kReferencePageMaxChars = 12'000;
constexpr std::size_t kDefaultResults = 5;
constexpr std::size_t kMaxResults = 10;

constexpr std::string_view kSnapshotNote =
    "Answered from the documentation snapshot built into this version of pelto because the website could not be "
    "reached; newer documentation may exist at the url.";

// The issue answers hold the caller's key: invalid UTF-8 in it is replaced, never fatal.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An empty function in `lookup` counts as finding nothing: without help_link every key is reported
// as unknown, and without fix_hint the hint is null in the answer.
std::string issue_answer(const std::string& key, const DocsSource& source, const IssueReferenceLookup& lookup) {
  const std::optional<std::string> link = lookup.help_link ? lookup.help_link(key) : std::nullopt;
  if (!link) {
    return compact({{"error", "unknown_issue_key"},
                    {"message", "pelto does not emit an issue with key '" + key +
                                    "'. Copy the key field from an issue exactly, including its category prefix "
                                    "(for example metadata.missing_essential_meta_tag), or pass the question as "
                                    "query instead."}});
  }
  const std::optional<std::string> hint = lookup.fix_hint ? lookup.fix_hint(key) : std::nullopt;
  const json fix_hint = hint ? json(*hint) : json(nullptr);
  // A failed fetch still yields the link and the hint, so the issue can be explained without the
  // page; fetch_failed tells this form from the one that carries text.
  auto page = source.fetch_reference_page(*link);
  if (!page) {
    return compact({{"docs_url", *link},
                    {"fetch_failed", true},
                    {"fix_hint", fix_hint},
                    {"issue_key", key},
                    {"message", "The reference page could not be fetched (" + page.error() +
                                    "). Explain the issue from fix_hint and send the user to docs_url for the "
                                    "details."}});
  }
  return compact({{"docs_url", *link},
                  {"fix_hint", fix_hint},
                  {"instruction", "Explain the issue and how to fix it from this page, and cite docs_url."},
                  {"issue_key", key},
                  {"source", "live"},
                  {"text", truncate_reference_page(*page, kReferencePageMaxChars, *link)}});
}

// Completes an answer that already holds its results. The docs_version member is left out, not set
// to null, when the corpus has none, and the note appears with snapshot answers only.
std::string docs_answer_notes(json answer, bool is_snapshot, const std::optional<std::string>& docs_version) {
  answer["source"] = is_snapshot ? "embedded" : "live";
  if (docs_version) answer["docs_version"] = *docs_version;
  if (is_snapshot) answer["note"] = kSnapshotNote;
  try {
    // This dump uses the strict UTF-8 handling, so a query with a stray byte such as 0xFF makes it
    // throw. The error answer goes through compact, which replaces bad bytes and so cannot fail
    // for the same reason.
    return answer.dump(2);
  } catch (const json::exception& e) {
    return compact({{"error", "serialization_failed"}, {"message", e.what()}});
  }
}

std::size_t wanted_results(const std::optional<std::uint64_t>& max_results) {
  if (!max_results) return kDefaultResults;
  // Clamped while still 64 bits wide, so a huge value cannot wrap in the cast: 0 gives 1, 7 stays
  // 7 and 500 gives 10.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*max_results, 1, kMaxResults));
}

std::string search_answer(const DocsCorpus& corpus, bool is_snapshot, std::string_view query,
                          std::optional<std::uint64_t> max_results) {
  const std::vector<DocsHit> hits = search_docs_corpus(corpus, query, wanted_results(max_results));
  json results = json::array();
  for (const DocsHit& hit : hits) {
    // The index is a position in the corpus that was searched, so hits must be read against that
    // same corpus.
    const DocSection& section = corpus.sections[hit.index];
    results.push_back({{"page", section.page}, {"section", section.title}, {"text", section.text}, {"url", section.url}});
  }
  const std::string email(docs_support_email());
  json answer = {
      {"instruction",
       hits.empty() ? "The pelto documentation has nothing matching this query. Try once more with different words "
                      "(the tool matches words, so name the feature, flag or tool), or tell the user the "
                      "documentation does not cover it and suggest " +
                          email + ". Do not guess."
                    : "Answer from these sections and cite the url of the one you used. If none of them answers the "
                      "question, say that the pelto documentation does not cover it and suggest " +
                          email + "; do not guess."},
      {"query", std::string(query)},
      {"result_count", hits.size()},
      {"results", std::move(results)}};
  return docs_answer_notes(std::move(answer), is_snapshot, corpus.docs_version);
}

std::string page_list(const DocsCorpus& corpus, bool is_snapshot) {
  json pages = json::array();
  for (const DocPage& page : list_docs_pages(corpus)) pages.push_back({{"title", page.title}, {"url", page.url}});
  json answer = {{"instruction",
                  "These are the documentation pages. Call search_docs again with query set to the user's question "
                  "to get the matching sections, or with issue_key for one issue's reference page."},
                 {"pages", std::move(pages)}};
  return docs_answer_notes(std::move(answer), is_snapshot, corpus.docs_version);
}

}  // namespace

std::string_view docs_support_email() { return CORVANE_DOCS_SUPPORT_EMAIL; }

IssueReferenceLookup catalogue_issue_lookup() {
  return {[](std::string_view key) { return seo_analyzer::docs_link_for_key(key); },
          [](std::string_view key) { return seo_analyzer::fix_hint_for_key(key); }};
}

// Walks whole code points, so the cut cannot fall inside a UTF-8 sequence. With a limit of 3,
// "añbc" is cut after byte 4, since ñ takes two bytes; "añb" comes back unchanged.
std::string truncate_reference_page(std::string_view text, std::size_t limit_chars, std::string_view url) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit_chars; ++n) {
    if (i >= text.size()) return std::string(text);
    platform::next_code_point(text, i);
  }
  // A text of exactly limit_chars code points leaves the loop with `i` at its end; without this
  // second check it would get the truncation note although nothing was cut.
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "\n\n[truncated; the full page is at ";
  out += url;
  out += ']';
  return out;
}

std::string search_docs_tool(const SearchDocsParams& params, const DocsSource& source) {
  return search_docs_tool(params, source, catalogue_issue_lookup());
}

std::string search_docs_tool(const SearchDocsParams& params, const DocsSource& source,
                             const IssueReferenceLookup& lookup) {
  // A key of white space only falls through as if it were absent, and so does such a query below:
  // a blank key with the query "robots" searches, and two blanks list the pages.
  if (params.issue_key) {
    const std::string_view key = platform::trim_white_space(*params.issue_key);
    if (!key.empty()) return issue_answer(std::string(key), source, lookup);
  }
  // Asked for once, so the corpus and the is_snapshot flag in the answer describe the same copy
  // even if the source refreshes meanwhile.
  const CurrentDocs docs = source.current_corpus();
  if (params.query) {
    const std::string_view query = platform::trim_white_space(*params.query);
    if (!query.empty()) return search_answer(*docs.corpus, docs.is_snapshot, query, params.max_results);
  }
  return page_list(*docs.corpus, docs.is_snapshot);
}

}  // namespace corvane::cli::docs
