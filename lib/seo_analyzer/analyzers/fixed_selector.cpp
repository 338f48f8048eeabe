/*
 * Compiles a selector text and moves the result out; a failure prints the compile error and
 * aborts, so callers need no error path.
 */
#include "seo_analyzer/analyzers/fixed_selector.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvane::seo_analyzer::analyzers {

platform::Selector fixed_selector(std::string_view text) {
  auto compiled = platform::Selector::compile(text);
  if (!compiled) {
    std::fprintf(stderr, "broken built-in selector: %s\n", compiled.error().display().c_str());
    std::abort();
  }
  return *std::move(compiled);
}

}  // namespace corvane::seo_analyzer::analyzers
