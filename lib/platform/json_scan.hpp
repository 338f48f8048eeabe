#pragma once
// Reads a few top-level text members out of a large JSON object without building it:
// the whole text is checked as strict JSON (RFC 8259 grammar, UTF-8, escapes and
// surrogate pairs, as the full parser checks them), but only the wanted members' values
// are decoded. For stored records of many kilobytes of which a reader needs two texts.
// Tested in tests/platform/json_scan_test.cpp.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// For each name, the value of that member of the top-level object when it is a string
// (the last one when the name repeats), else none. None for every name when the text is
// not valid JSON, is longer than `max_bytes`, or is not an object.
std::vector<std::optional<std::string>> top_level_text_members(std::string_view text,
                                                               std::span<const std::string_view> names,
                                                               std::size_t max_bytes);

}  // namespace corvane::platform
