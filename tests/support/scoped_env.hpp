#pragma once
// Sets or clears an environment variable for one scope; the old value comes back at its
// end. Not for tests that run threads reading the environment at the same time.
#include <optional>
#include <string>

namespace corvane::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace corvane::test
