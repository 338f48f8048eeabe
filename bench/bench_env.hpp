#pragma once
// Settings of the whole-program benchmarks, read from the environment. Header-only.
#include <cstdlib>
#include <string>

namespace corvane::bench {

// The whole number in `name` when it is in 1..most, else `fallback`.
inline long env_number(const char* name, long fallback, long most) {
  const char* text = std::getenv(name);
  const long v = text ? std::strtol(text, nullptr, 10) : 0;
  return v > 0 && v <= most ? v : fallback;
}

// The program a benchmark runs: the one `name` names (another build, the one before a
// change), else `built`, the one this tree built.
inline std::string program_from_env(const char* name, const char* built) {
  const char* text = std::getenv(name);
  return text && *text ? std::string(text) : std::string(built);
}

}  // namespace corvane::bench
