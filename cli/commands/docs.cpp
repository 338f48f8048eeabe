/*
 * Runs a documentation search and turns the tool's JSON answer into terminal text. The command
 * joins the query words, calls the tool with the chosen source and hands the answer string to the
 * renderer. The renderer picks a layout from the members the answer has, since no separate field
 * names its kind. Members are read through helpers that tolerate a missing or mistyped value, so a
 * partial answer gives empty lines and not an exception.
 */
#include "cli/commands/docs.hpp"

#include <nlohmann/json.hpp>

#include "cli/docs/source.hpp"
#include "cli/docs/tool.hpp"
#include "platform/unicode.hpp"

namespace corvane::cli {

namespace {

using nlohmann::json;

constexpr std::string_view kSnapshotNoteLine =
    "(from the documentation snapshot built into this version; the website could not be reached)";

// A member of the answer as text: empty when it is missing or not a string.
std::string text_member(const json& answer, std::string_view key) {
  if (!answer.is_object()) return {};
  const auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The type must match exactly: a member that is present but null does not count, so it cannot
// select a layout.
bool is_member_of_type(const json& answer, std::string_view key, json::value_t type) {
  if (!answer.is_object()) return false;
  const auto it = answer.find(key);
  return it != answer.end() && it->type() == type;
}

std::string trimmed_end(const std::string& text) { return std::string(platform::trim_white_space_end(text)); }

void append_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

}  // namespace

CommandOutput render_docs_answer(const DocsArgs& args, std::string_view answer, std::FILE* err) {
  // The false argument turns parse exceptions off; malformed input comes back as a discarded
  // value, and the next line then passes the raw answer through with exit code 0.
  const json parsed = json::parse(answer, nullptr, false);
  if (parsed.is_discarded()) return {std::string(answer) + "\n", 0};
  // The tool gives its issue and error answers compact; printed, every answer is
  // indented like the other JSON the commands print.
  if (args.json) return {parsed.dump(2) + "\n", 0};

  std::string out;
  // Tested after the --json return, so with --json an error answer is printed as JSON with exit
  // code 0.
  if (is_member_of_type(parsed, "error", json::value_t::string)) {
    std::fprintf(err, "%s: %s\n", text_member(parsed, "error").c_str(), text_member(parsed, "message").c_str());
    return {{}, 2};
  }
  const bool has_hint = is_member_of_type(parsed, "fix_hint", json::value_t::string);
  // The first matching layout wins, so an answer holding both text and results prints as a
  // reference page. An answer that matches none adds no lines here.
  if (is_member_of_type(parsed, "text", json::value_t::string)) {
    append_line(out, text_member(parsed, "issue_key"));
    append_line(out, text_member(parsed, "docs_url"));
    append_line(out, "");
    if (has_hint) {
      append_line(out, "Fix: " + text_member(parsed, "fix_hint"));
      append_line(out, "");
    }
    append_line(out, trimmed_end(text_member(parsed, "text")));
  } else if (parsed.is_object() && parsed.contains("fetch_failed")) {
    append_line(out, text_member(parsed, "issue_key"));
    append_line(out, text_member(parsed, "docs_url"));
    if (has_hint) append_line(out, "Fix: " + text_member(parsed, "fix_hint"));
    append_line(out, "");
    append_line(out, text_member(parsed, "message"));
  } else if (is_member_of_type(parsed, "pages", json::value_t::array)) {
    // Indexing a const json object requires the key to exist, which the branch condition has just
    // established.
    for (const json& page : parsed["pages"]) {
      append_line(out, text_member(page, "title"));
      append_line(out, "  " + text_member(page, "url"));
    }
  } else if (is_member_of_type(parsed, "results", json::value_t::array)) {
    const json& results = parsed["results"];
    if (results.empty()) {
      append_line(out, "Nothing in the documentation matches \"" + text_member(parsed, "query") + "\".");
    }
    bool first = true;
    for (const json& result : results) {
      // The separator goes before each result except the first, so three results get two
      // separators and none trails the last.
      if (!first) out += "\n----\n\n";
      first = false;
      append_line(out, text_member(result, "section"));
      append_line(out, text_member(result, "url"));
      append_line(out, "");
      append_line(out, trimmed_end(text_member(result, "text")));
    }
  }
  // The note says the website could not be reached, which would be misleading under --offline,
  // where the user asked for the snapshot.
  if (text_member(parsed, "source") == "embedded" && !args.offline) {
    out += '\n';
    append_line(out, kSnapshotNoteLine);
  }
  return {std::move(out), 0};
}

tl::expected<int, std::string> run_docs_command(const DocsArgs& args, const docs::DocsSource& source) {
  docs::SearchDocsParams params;
  std::string joined;
  for (std::size_t i = 0; i < args.query.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args.query[i];
  }
  // A query that is absent or only blanks leaves params.query unset, so the tool can tell it from
  // a real search. The words are otherwise passed on untrimmed.
  if (!platform::trim_white_space(joined).empty()) params.query = std::move(joined);
  params.issue_key = args.issue;
  params.max_results = args.limit;
  const std::string answer = docs::search_docs_tool(params, source);
  return print_command_output(render_docs_answer(args, answer));
}

tl::expected<int, std::string> run_docs_command(const DocsArgs& args) {
  return run_docs_command(args, args.offline ? docs::docs_offline_source() : docs::new_live_docs_source());
}

}  // namespace corvane::cli
