/*
 * Defines the tools the MCP server can offer: for each, a name, a description that tells the
 * calling model when to use it, an input schema and behaviour hints. Each definition function
 * builds its value anew from a constant text and the schema of its parameter record; nothing here
 * runs a tool. The descriptions refer to each other's tools, parameters and result fields by name,
 * so renaming one means searching all the texts.
 */
#include "cli/mcp/catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cli/mcp/schema.hpp"

namespace corvane::cli::mcp {

namespace {

using platform::mcp::ToolAnnotations;
using platform::mcp::ToolDefinition;

// The adjacent literals join into one string without a separator, so each piece but the last ends
// with a space; drop it and two words run together in what the model reads. The same holds for the
// texts below.
constexpr std::string_view kCheckPage =
    "Audit one URL immediately and return its SEO issues (schema pelto.issue/v1: key, category, severity, message, "
    "fix_hint, docs_url). This is the fast path and the right first call for \"what is wrong with this page?\" - it "
    "fetches a single page and never follows links. Prefer it over start_crawl whenever the user asked about one "
    "specific page rather than a whole site. Takes a few seconds; set spa=true only for JavaScript-rendered apps.";
// The direction matters: an issue present only in the later crawl counts as new, and with the two
// sessions swapped it would read as fixed. That is why the text says which one base_session is.
constexpr std::string_view kCompareCrawls =
    "Compare two crawls of the same site and report which issues are new in the later crawl, which were fixed, and "
    "how many persist. Use it to answer \"did my changes help?\" or \"what regressed since the last deploy?\", and to "
    "gate a release: only the new_issues list represents a regression, so a pre-existing backlog never counts against "
    "a change. Get both session ids from list_crawls; base_session is the earlier crawl.";
// The quoted state words are what a model compares against while polling, so they must match the
// words the tool returns.
constexpr std::string_view kCrawlStatus =
    "Report the progress of a background crawl started by start_crawl: state (\"running\", \"finished\" or "
    "\"failed\"), the crawl session_id to read results from, the pages stored so far, and the error text if it "
    "failed. Call this after start_crawl and poll every few seconds; do not call issues_summary or query_issues for "
    "that crawl until state is \"finished\", or you will read a partial result.";
constexpr std::string_view kIssuesSummary =
    "Summarize a crawl: total issue count, counts by severity and by category, and every distinct issue key with how "
    "many pages it affects plus up to five example URLs. Always call this before query_issues - it is small, it tells "
    "you which keys are worth drilling into, and it is what you should base a prioritized fix plan on. Omit "
    "session_id to summarize the most recent crawl.";
// The text promises an order, newest last, and a model picks "the last crawl" by it, so a change
// to the tool's order has to change this sentence too.
constexpr std::string_view kListCrawls =
    "List the crawl sessions stored in this database, newest last, with their session_id, start URL, start and end "
    "times, and page count. Single-page checks made with check_page are not crawls and are not listed. Call this "
    "first when the user refers to \"the last crawl\" or when you need a session_id for issues_summary, query_issues, "
    "page_report or compare_crawls. A session with no end time is still running or was interrupted.";
constexpr std::string_view kPageReport =
    "Report everything recorded about one crawled URL: status code, redirect target, title and meta description, "
    "Open Graph tags, word count, link and asset counts, headings, TTFB, Web Vitals score, and the full issue list for "
    "that page. Use it after query_issues or issues_summary when you need the context behind a specific page's "
    "issues. It never returns the page's HTML source; to inspect markup, fetch the URL yourself.";
// The text has to teach paging, since a model sees only one response at a time: with 250 matches
// and at most 100 per call, it needs at least three calls, each taking its offset from the
// previous next_offset.
constexpr std::string_view kQueryIssues =
    "List individual issues from a crawl, filtered by severity, issue key, category or URL prefix, as pelto.issue/v1 "
    "records with the affected URL, the localized message, a fix hint and a docs link. Returns at most 100 issues per "
    "call: when the response has a non-null next_offset there are more, so call again with offset set to that value. "
    "Narrow with min_severity or key from issues_summary rather than paging through everything.";
constexpr std::string_view kSearchDocs =
    "Search Corvane's own documentation and return the matching sections with their URLs. Use it for questions about "
    "pelto itself: what a tool, command, flag or setting does, crawl limits, installing or configuring the CLI, GUI or "
    "connector, or what an issue key means (pass issue_key for that issue's reference page with its fix). Pass query "
    "for a question, issue_key for one issue, or neither to list the documentation pages.";
constexpr std::string_view kSerpPreview =
    "Fetch each URL and report how its title and meta description will look in a search result: character length, "
    "pixel width, whether the engine will truncate it, and the Open Graph and Twitter Card fallbacks. Use it when the "
    "user asks how a page \"looks in Google\" or is rewriting titles and descriptions - it is about the snippet, not "
    "the page's other SEO problems, which check_page covers. At most 50 URLs per call.";
// The 500 here is only wording and sets nothing; it has to be kept equal to the default the tool
// applies.
constexpr std::string_view kStartCrawl =
    "Start crawling a whole site in the background and return a job_id immediately - the crawl keeps running after "
    "this call returns. Use it when the user wants a site-wide audit; use check_page instead for a single URL. Poll "
    "crawl_status with the job_id until state is \"finished\", then read the results with issues_summary and "
    "query_issues. max_pages defaults to 500; raise it only if the user explicitly wants a bigger crawl and accepts a "
    "longer run.";

// The shared schema of a record; a record whose schema fails the root check is a
// programming error that ends the process.
template <class T>
InputSchema schema_or_abort() {
  auto schema = input_schema_of<T>();
  if (!schema) {
    // The type name is copied into a std::string because %s needs a terminated C string; the
    // temporary lives until the call ends.
    std::fprintf(stderr, "Invalid input schema for `%s`: %s\n", std::string(params_spec<T>().type_name).c_str(),
                 schema.error().c_str());
    // Ending here spares the definition functions an error path: each can return a plain
    // ToolDefinition.
    std::abort();
  }
  return *schema;
}

// Read-only tools that touch only the local database.
ToolAnnotations reader(std::string title) {
  // The values are positional: title, read-only, destructive, idempotent, open world. The middle
  // two stay unset because MCP gives them meaning only for tools that are not read-only.
  return ToolAnnotations{std::move(title), true, std::nullopt, std::nullopt, false};
}

}  // namespace

ToolDefinition check_page_definition() {
  // Open world because the page is fetched from the network. It is not declared read-only, so the
  // destructive hint is set to false explicitly; MCP assumes true when it is absent.
  return {"check_page", kCheckPage, schema_or_abort<CheckPageParams>(),
          ToolAnnotations{"Check one page", false, false, false, true}};
}
ToolDefinition start_crawl_definition() {
  // Not idempotent: repeating the call with the same arguments asks for another crawl rather than
  // confirming the first.
  return {"start_crawl", kStartCrawl, schema_or_abort<StartCrawlParams>(),
          ToolAnnotations{"Start a site crawl", false, false, false, true}};
}
ToolDefinition crawl_status_definition() {
  return {"crawl_status", kCrawlStatus, schema_or_abort<CrawlStatusParams>(), reader("Crawl status")};
}
ToolDefinition list_crawls_definition() {
  // This tool takes no arguments, so there is no parameter record and no schema check that could
  // abort.
  return {"list_crawls", kListCrawls, empty_input_schema(), reader("List crawls")};
}
ToolDefinition issues_summary_definition() {
  return {"issues_summary", kIssuesSummary, schema_or_abort<SessionParams>(), reader("Issue summary")};
}
ToolDefinition query_issues_definition() {
  return {"query_issues", kQueryIssues, schema_or_abort<QueryIssuesParams>(), reader("Query issues")};
}
ToolDefinition page_report_definition() {
  return {"page_report", kPageReport, schema_or_abort<PageReportParams>(), reader("Page report")};
}
ToolDefinition compare_crawls_definition() {
  return {"compare_crawls", kCompareCrawls, schema_or_abort<CompareCrawlsParams>(), reader("Compare crawls")};
}
ToolDefinition serp_preview_definition() {
  // Read-only like the reader() tools, but it fetches the given URLs, so the hints are written out
  // to set open world to true.
  return {"serp_preview", kSerpPreview, schema_or_abort<SerpPreviewParams>(),
          ToolAnnotations{"Search snippet preview", true, std::nullopt, true, true}};
}
ToolDefinition search_docs_definition() {
  // Written out rather than built with reader(), because destructive and idempotent are stated
  // here instead of left unset; open world stays false.
  return {"search_docs", kSearchDocs, schema_or_abort<SearchDocsParams>(),
          ToolAnnotations{"Search the pelto documentation", true, false, true, false}};
}

}  // namespace corvane::cli::mcp
