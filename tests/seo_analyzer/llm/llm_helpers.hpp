#pragma once
// Small helpers of the language-model tests: environment variables for one scope and the
// texts of captured log lines.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "seo_analyzer/log.hpp"
#include "support/scoped_env.hpp"

namespace corvane::seo_analyzer::analyzers::testing {

using test::ScopedEnv;

inline std::vector<std::string> texts(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

inline std::vector<std::string> texts_at(const LogCapture& capture, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& e : capture.entries())
    if (e.level == level) out.push_back(e.message);
  return out;
}

}  // namespace corvane::seo_analyzer::analyzers::testing
