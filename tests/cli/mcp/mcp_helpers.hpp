#pragma once
// Shared pieces of the MCP tool tests: golden files under tests/fixtures/mcp/
// (CORVANE_UPDATE_GOLDEN=1 rewrites them), a runtime entered on the test thread, and a
// small local site on 127.0.0.1 whose second version fixes one page and breaks another.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/mcp/router.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/http_test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::cli::mcp::test {

// Compares `text` with tests/fixtures/mcp/<name>, or rewrites the file.
void expect_golden(const std::string& name, const std::string& text);

// `text` with each `from` replaced by its `to`, longest first.
std::string replace_all(std::string text, std::vector<std::pair<std::string, std::string>> replacements);

// A runtime of four ready workers, current on the creating thread while it lives.
class TestRuntime {
 public:
  TestRuntime();
  platform::Runtime& get() { return *runtime_; }

 private:
  std::unique_ptr<platform::Runtime> runtime_;
  platform::Runtime::Entered entered_;
};

// "/" links to /a and /b; /a has an image and a short title in version 1, a longer
// title in version 2; /b loses its description and gets an overlong title in version 2;
// /gate/* waits for `release()`.
class McpSite {
 public:
  McpSite();
  ~McpSite();
  std::string url(const std::string& path) const { return http_.url(path); }
  std::string origin() const { return http_.url(""); }
  void set_version(int v) { version_ = v; }
  // Holds every request of /gate/* until release().
  void release();

 private:
  corvane::test::HttpTestServer http_;
  std::atomic<int> version_{1};
  std::atomic<bool> released_{false};
};

}  // namespace corvane::cli::mcp::test

namespace corvane::cli::mcp::test {

// Records one finished session at `start_time` whose pages (status 200, no links) carry
// the given warning keys; `crawl_config` is its stored settings text.
struct StoredPageKeys {
  std::string url;
  std::vector<std::string> keys;
};
void store_session(const std::string& db_path, const std::string& session_id, const std::string& start_time,
                   const std::vector<StoredPageKeys>& pages, const std::string& crawl_config = "{}");

}  // namespace corvane::cli::mcp::test

namespace corvane::cli::mcp::test {

// What every tool test works in: no CrUX key in the environment (no field-data requests
// from the crawls), an entered runtime, the local site, a temporary directory and the
// path of its crawl database.
class ToolTest : public ::testing::Test {
 protected:
  corvane::test::ScopedEnv no_field_data_{"CRUX_API_KEY", std::nullopt};
  TestRuntime runtime_;
  McpSite site_;
  corvane::test::TempDir dir_;
  std::string db_ = dir_.file("crawl.db").string();
  ServerRef server_;
};

}  // namespace corvane::cli::mcp::test
