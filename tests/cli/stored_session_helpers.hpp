#pragma once
// Builds small stored crawl sessions for the command tests.
#include <string>
#include <vector>

namespace corvane::cli::test {

struct StoredPageIssues {
  std::string url;
  std::vector<std::string> keys;  // issue keys stored as the page's "warnings"
};

// Records one finished session with its pages (status 200, no links) and their warnings.
void store_session(const std::string& db_path, const std::string& session_id, const std::string& start_time,
                   const std::vector<StoredPageIssues>& pages);

}  // namespace corvane::cli::test
