/*
 * Builds the tool list and the introductory text that the hosted connector presents to an MCP
 * client. Each tool starts as the definition made by the local server's builder in cli/mcp and
 * then passes through one helper, which swaps in a hosted description where one is given and sets
 * the four behaviour hints. Whatever else a definition holds stays as the local builder made it,
 * so a change there shows up here too. The limits and defaults quoted in the texts are wording
 * only: nothing here enforces them, so they have to be kept in step with the code that does.
 */
#include "cli/hosted/catalogue.hpp"

#include "cli/mcp/catalogue.hpp"

namespace corvane::cli::hosted {

namespace {

using platform::mcp::ToolDefinition;

// Works as a pair with kCrawlStart's rule in kStartCrawl: both send a single URL, even a homepage,
// to check_page. Change the two together, or a model gets conflicting advice on which tool to
// call.
constexpr std::string_view kCheckPage =
    "Audit one URL immediately and return its SEO issues (schema pelto.issue/v1: key, category, severity, message, "
    "fix_hint, docs_url). This is the fast path and the right first call for \"what is wrong with this page?\" - it "
    "fetches a single page and never follows links. Prefer it over start_crawl whenever the user asked about one "
    "specific page rather than a whole site, and that includes a site's homepage or bare domain (\"check "
    "https://www.example.org/ for SEO problems\") when the user did not ask for a crawl, a site audit or a number of "
    "pages. Limited to 30 calls a minute. JavaScript rendering (spa) is not available on the hosted connector.";
// The state "finished" is also the polling condition in kStartCrawl and kInstructions, so renaming
// a state means editing all three texts.
constexpr std::string_view kCrawlStatus =
    "Report the progress of a crawl started by start_crawl: state (\"queued\", \"running\", \"finished\" or "
    "\"failed\"), the crawl session_id to read results from, the pages stored so far, and the error text if it "
    "failed. Poll every few seconds; a queued crawl starts as soon as the worker is free. Do not call issues_summary "
    "or query_issues for that crawl until state is \"finished\", or you will read a partial result.";
constexpr std::string_view kIssuesSummary =
    "Summarize a crawl: total issue count, counts by severity and by category, and every distinct issue key with how "
    "many pages it affects plus up to five example URLs. Always call this before query_issues - it is small, it "
    "tells you which keys are worth drilling into, and it is what you should base a prioritized fix plan on. Omit "
    "session_id to summarize the account's most recent crawl.";
constexpr std::string_view kListCrawls =
    "List the crawl sessions stored for this account, newest last, with their session_id, start URL, start and end "
    "times, and page count. Single-page checks made with check_page are not crawls and are not listed. Call this "
    "first when the user refers to \"the last crawl\" or when you need a session_id for issues_summary, query_issues, "
    "page_report or compare_crawls. A session with no end time is still running or was interrupted.";
constexpr std::string_view kSearchDocs =
    "Search Corvane's own documentation and return the matching sections with their URLs. Use it for questions about "
    "pelto itself: what a tool, command, flag or setting does, crawl limits, installing or configuring the CLI, GUI "
    "or connector, or what an issue key means (pass issue_key for that issue's reference page with its fix). Pass "
    "query for a question, issue_key for one issue, or neither to list the documentation pages. Limited to 30 calls "
    "a minute.";
constexpr std::string_view kSerpPreview =
    "Fetch each URL and report how its title and meta description will look in a search result: character length, "
    "pixel width, whether the engine will truncate it, and the Open Graph and Twitter Card fallbacks. Use it when the "
    "user asks how a page \"looks in Google\" or is rewriting titles and descriptions - it is about the snippet, not "
    "the page's other SEO problems, which check_page covers. At most 50 URLs per call; limited to 30 calls a minute.";
// Spells out the whole call order, since the crawl outlives the call: start_crawl gives a job_id,
// crawl_status takes it until "finished", and only then are results read.
constexpr std::string_view kStartCrawl =
    "Queue a crawl of a whole site and return a job_id immediately; a worker runs the crawl. Use it only when the "
    "user asks to crawl or audit a site, or names a number of pages; a request to check a single URL, even a "
    "homepage, is check_page, and never start a crawl alongside check_page unasked. Pass the max_pages the user "
    "named. One crawl per account runs at a time. Poll crawl_status with the job_id until state is \"finished\", "
    "then read the results with issues_summary and query_issues. max_pages defaults to 500 and is capped at 2000. "
    "JavaScript rendering (spa) is not available on the hosted connector.";

// Adjacent literals join into one string, so a line breaks only at a written \n. The start_crawl
// bullet spans two literals and relies on the space after "it is" to keep its words apart.
constexpr std::string_view kInstructions =
    "Corvane (pelto), hosted connector: technical SEO audits run on our servers for the signed-in account, with "
    "results kept per account so they persist between calls and sessions.\n"
    "\n"
    "Pick a starting point:\n"
    "  * one page -> check_page (seconds)\n"
    "  * a whole site -> start_crawl (queued; one crawl per account at a time), then poll crawl_status until it is "
    "finished\n"
    "  * results from an earlier crawl -> list_crawls to find the session id\n"
    "  * a question about pelto itself (what a tool, flag or setting does, limits, installing, what an issue key "
    "means) -> search_docs, the product documentation\n"
    "\n"
    "Then read a crawl with issues_summary (counts and the keys worth fixing) before query_issues (the individual "
    "issues, 100 per call), page_report (one URL in detail) or compare_crawls (what changed between two crawls). "
    "serp_preview answers \"how will this look in Google?\".\n"
    "\n"
    "JavaScript rendering is not available here; the local pelto CLI has it.\n"
    "\n"
    "Issues use the pelto.issue/v1 schema: a stable `key`, a `category`, a severity of low, medium, high or "
    "critical, the affected `url`, a human `message`, a `fix_hint`, and a `docs_url`. No tool returns page HTML.";

// The local definition with the hosted description (when given) and hints.
ToolDefinition hosted(ToolDefinition local, std::string_view description, bool read_only,
                      std::optional<bool> idempotent, bool open_world) {
  // An empty view means "keep the local text", as for query_issues, page_report and
  // compare_crawls; a description therefore cannot be blanked through this helper.
  if (!description.empty()) local.description = description;
  local.annotations.read_only_hint = read_only;
  // Written out because MCP treats an absent destructive hint as true. It is fixed for the whole
  // list, so a tool that deletes data would need a parameter here.
  local.annotations.destructive_hint = false;
  // nullopt is not the same as false: it leaves the hint unset and also clears a value the local
  // definition may have had.
  local.annotations.idempotent_hint = idempotent;
  local.annotations.open_world_hint = open_world;
  return local;
}

}  // namespace

// The arguments after the description are read_only, idempotent and open_world, in that order; two
// are plain bools, so a swap can compile unnoticed. For example, search_docs with true, true,
// false is read-only, repeatable and confined to a closed set of data, while serp_preview ends in
// true because it fetches the URLs it is given. Each call builds a new vector, so a caller may
// alter its copy freely.
std::vector<ToolDefinition> hosted_tool_definitions() {
  using namespace cli::mcp;
  return {
      hosted(check_page_definition(), kCheckPage, false, false, true),
      hosted(start_crawl_definition(), kStartCrawl, false, false, true),
      hosted(crawl_status_definition(), kCrawlStatus, true, std::nullopt, false),
      hosted(list_crawls_definition(), kListCrawls, true, std::nullopt, false),
      hosted(issues_summary_definition(), kIssuesSummary, true, std::nullopt, false),
      hosted(query_issues_definition(), {}, true, std::nullopt, false),
      hosted(page_report_definition(), {}, true, std::nullopt, false),
      hosted(compare_crawls_definition(), {}, true, std::nullopt, false),
      hosted(serp_preview_definition(), kSerpPreview, true, true, true),
      hosted(search_docs_definition(), kSearchDocs, true, true, false),
  };
}

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without copying.
std::string_view hosted_instructions() { return kInstructions; }

}  // namespace corvane::cli::hosted
