#pragma once
// A map keyed by owned texts that is looked up by a view: the hash and the comparison are
// transparent, so a lookup by std::string_view allocates nothing.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::seo_analyzer::utils {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

}  // namespace corvane::seo_analyzer::utils
