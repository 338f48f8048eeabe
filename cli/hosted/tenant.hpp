#pragma once
// Per-account storage of the hosted deployment: {data_dir}/{account id}/crawl.db, and the
// rewriting that keeps those server paths out of every text a client or log sees.
// Tested in tests/cli/hosted/tenant_test.cpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvane::cli::hosted {

// The account's crawl database path; creates the account's directory (and its parents)
// when missing. Fails with "account id {id} is not valid" for ids of 0 or below, before
// touching the disk, or "could not create the account's data directory: {e}".
tl::expected<std::filesystem::path, std::string> account_crawl_db_path(const std::filesystem::path& data_dir,
                                                                       std::int64_t account_id);

// `text` with each mention of the data directory replaced by "[database]", the rest of
// that path included. With `account_id`, only mentions of that account's directory
// ({data_dir}/{id}) count. A mention starts the text or follows white space, a quote,
// '(', ':' or '='; the directory is also found in its JSON-escaped form, so paths inside
// JSON text are caught. Cannot fail.
std::string redact_data_paths(std::string_view text, const std::filesystem::path& data_dir,
                              std::optional<std::int64_t> account_id);

}  // namespace corvane::cli::hosted
