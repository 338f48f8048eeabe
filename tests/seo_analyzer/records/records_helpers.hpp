#pragma once
// Small helpers shared by the record tests.
#include <fstream>
#include <sstream>
#include <string>

#include "platform/json_writer.hpp"

namespace corvane::seo_analyzer::testing {

// `v` written by its record writer in the compact layout.
template <class T>
std::string compact(const T& v) {
  platform::JsonWriter out(platform::JsonLayout::compact);
  write_json(out, v);
  return out.take();
}

template <class T>
std::string pretty(const T& v) {
  platform::JsonWriter out(platform::JsonLayout::pretty);
  write_json(out, v);
  return out.take();
}

inline std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane::seo_analyzer::testing

#include "seo_analyzer/page_output.hpp"

namespace corvane::seo_analyzer::testing {

// A page with every member and section present (sample_pages_helpers.cpp).
PageOutput full_page_output();
// A page with nothing but what the page task always fills.
PageOutput bare_page_output();

}  // namespace corvane::seo_analyzer::testing
