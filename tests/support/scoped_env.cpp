/*
 * Copies the old value before changing the variable, since setenv may invalidate getenv's pointer;
 * an empty optional remembers "was unset", distinct from "was empty".
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace corvane::test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace corvane::test
