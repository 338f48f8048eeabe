#include "seo_analyzer/record_json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace corvane::seo_analyzer {

std::string RecordReadError::display() const {
  switch (kind) {
    case Kind::syntax: return detail;
    case Kind::too_deep: return fmt::format("recursion limit exceeded ({} levels)", detail);
    case Kind::invalid_type: return fmt::format("invalid type: {}, expected {}", detail, expected);
    case Kind::missing_field: return fmt::format("missing field `{}`", detail);
    case Kind::duplicate_field: return fmt::format("duplicate field `{}`", detail);
    case Kind::unknown_variant:
      return fmt::format("unknown variant `{}`, expected one of {}", detail, expected);
    case Kind::invalid_length: return fmt::format("invalid length {}, expected {}", detail, expected);
  }
  return detail;
}

namespace {

// Thrown from the parser callback to stop at the first repeated member; caught below,
// so no exception leaves this file.
struct DuplicateMember {
  std::string name;
};

struct OpenObject {
  bool watched;
  std::set<std::string> seen;
};

}  // namespace

tl::expected<nlohmann::json, RecordReadError> parse_record_json(
    std::string_view text, int record_depth, std::initializer_list<std::string_view> fields) {
  // nlohmann keeps one of two equal member names, so the repeat is caught while
  // parsing: the callback reports an object's start at its own nesting depth and its
  // member names one level deeper.
  std::vector<OpenObject> open;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open.push_back({depth == record_depth, {}});
    } else if (event == Event::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == Event::key && !open.empty() && open.back().watched) {
      const auto& name = parsed.get_ref<const std::string&>();
      bool known = false;
      for (auto f : fields) known = known || f == name;
      if (known && !open.back().seen.insert(name).second) throw DuplicateMember{name};
    }
    return true;
  };
  if (text.size() > kMaxRecordJsonBytes) {
    return tl::make_unexpected(RecordReadError{
        RecordReadError::Kind::syntax, fmt::format("JSON text larger than {} bytes", kMaxRecordJsonBytes), {}});
  }
  // The reader's own limits too: a NUL byte would end its input early, and a deep value
  // would overflow the stack when copied.
  if (auto checked = platform::check_json_text(text, kMaxRecordJsonBytes); !checked) {
    const bool deep = checked.error().kind == platform::JsonError::Kind::too_deep;
    return tl::make_unexpected(RecordReadError{deep ? RecordReadError::Kind::too_deep : RecordReadError::Kind::syntax,
                                               deep ? checked.error().detail : checked.error().display(), {}});
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateMember& dup) {
    return tl::make_unexpected(
        RecordReadError{RecordReadError::Kind::duplicate_field, dup.name, {}});
  } catch (const nlohmann::json::exception& e) {
    return tl::make_unexpected(RecordReadError{RecordReadError::Kind::syntax, e.what(), {}});
  }
}

std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.dump());
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "null";
  }
}

RecordReadError invalid_type(const nlohmann::json& found, std::string_view expected) {
  return RecordReadError{RecordReadError::Kind::invalid_type, describe_json(found),
                         std::string(expected)};
}

}  // namespace corvane::seo_analyzer
