/*
 * Lists the sessions of an existing crawl database together with their page totals, as a pretty
 * JSON array or one text line each. The totals are read for all sessions before anything is
 * rendered, so a failed count gives an error and no partial list. Both forms keep the order in
 * which storage lists the sessions.
 */
#include "cli/list.hpp"

#include <fmt/format.h>

#include "platform/json_writer.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::cli {

namespace storage = corvane::seo_analyzer::storage;

tl::expected<CommandOutput, std::string> build_list_output(const ListArgs& args) {
  auto db = storage::open_existing_crawl_database(args.db_path);
  if (!db) return tl::make_unexpected(db.error().display());
  auto sessions = storage::list_crawl_sessions(*db);
  if (!sessions) return tl::make_unexpected(sessions.error().display());
  // A session without an end time was killed (or still runs): its stored total is 0 until
  // then, so the pages it holds are counted.
  std::vector<std::int64_t> totals;
  // Adds exactly one total per session or returns, so totals[i] belongs to (*sessions)[i] in both
  // loops below.
  for (const auto& s : *sessions) {
    auto total = storage::session_page_total(*db, s);
    if (!total) return tl::make_unexpected(total.error().display());
    totals.push_back(*total);
  }

  if (args.json) {
    platform::JsonWriter w(platform::JsonLayout::pretty);
    w.begin_array();
    for (std::size_t i = 0; i < sessions->size(); ++i) {
      const auto& s = (*sessions)[i];
      w.begin_object();
      w.key("id");
      // The key is written even without an id, as null, so the objects all carry the same keys.
      if (s.id) {
        w.i64(*s.id);
      } else {
        w.null();
      }
      w.key("crawl_session_id").string(s.crawl_session_id);
      w.key("start_url").string(s.start_url);
      w.key("start_time").string(s.start_time);
      w.key("end_time").optional_string(s.end_time);
      w.key("total_pages").i64(totals[i]);
      w.key("app_version").string(s.app_version);
      // The configuration goes out as one string value, not as a nested object, so a reader that
      // wants its fields has to parse that string itself.
      w.key("crawl_config").string(s.crawl_config);
      w.end_object();
    }
    w.end_array();
    return CommandOutput{w.take(), 0};
  }

  std::string text;
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    const auto& s = (*sessions)[i];
    if (!text.empty()) text += '\n';
    text += fmt::format("{}  {} {} pages  {}", s.crawl_session_id, pad_right(s.start_url, 40),
                        pad_left(std::to_string(totals[i]), 6), s.start_time);
    // The mark tells that no end time is stored, which holds for a running session as well as an
    // interrupted one.
    if (!s.end_time) text += "  (not finished)";
  }
  return CommandOutput{std::move(text), 0};
}

tl::expected<int, std::string> run_list_command(const ListArgs& args) {
  auto output = build_list_output(args);
  if (!output) return tl::make_unexpected(output.error());
  return print_command_output(*output);
}

}  // namespace corvane::cli
