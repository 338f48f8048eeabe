#pragma once
// Small helpers of the language-model tests: an environment variable set or cleared for
// one scope, and the texts of captured log lines.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::analyzers::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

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
