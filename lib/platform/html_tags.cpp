#include "platform/html_tags.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace corvane::platform::html_detail {

namespace {

constexpr std::string_view kNames[] = {
    "",
#define CORVANE_HTML_TAG_NAME(id, name) name,
    CORVANE_HTML_TAGS(CORVANE_HTML_TAG_NAME)
#undef CORVANE_HTML_TAG_NAME
};
static_assert(std::size(kNames) == static_cast<std::size_t>(Tag::count));

constexpr bool names_sorted() {
  for (std::size_t i = 2; i < std::size(kNames); ++i) {
    if (!(kNames[i - 1] < kNames[i])) return false;
  }
  return true;
}
static_assert(names_sorted(), "keep CORVANE_HTML_TAGS sorted by name");

}  // namespace

Tag tag_from_name(std::string_view lower_name) {
  if (lower_name.empty() || lower_name.size() > 14) return Tag::unknown;
  const std::string_view* begin = std::begin(kNames) + 1;
  const std::string_view* end = std::end(kNames);
  const std::string_view* it = std::lower_bound(begin, end, lower_name);
  if (it == end || *it != lower_name) return Tag::unknown;
  return static_cast<Tag>(it - std::begin(kNames));
}

std::string_view tag_name(Tag tag) {
  auto i = static_cast<std::size_t>(tag);
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

}  // namespace corvane::platform::html_detail
