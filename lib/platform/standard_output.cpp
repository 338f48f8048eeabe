/*
 * Writes text to stdout and then flushes it, turns errno into an error text, and keeps the first
 * real failure in one atomic value that can be asked for later.
 */
#include "platform/standard_output.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/http_client.hpp"  // utf8_lossy
#include "platform/unicode.hpp"

namespace corvane::platform {

namespace {

std::atomic<int> g_first_failure{0};

std::string failure_text(int err) { return fmt::format("could not write to standard output: {}", std::strerror(err)); }

}  // namespace

void note_standard_output_failure(int err) {
  if (err == 0 || err == EPIPE) return;
  int none = 0;
  // The exchange succeeds only while the value is still 0, so when several threads fail at once
  // one of them wins and later errors never replace it.
  g_first_failure.compare_exchange_strong(none, err);
}

std::optional<std::string> standard_output_failure() {
  const int err = g_first_failure.load();
  if (err == 0) return std::nullopt;
  return failure_text(err);
}

tl::expected<void, std::string> write_standard_output(std::string_view text) {
  // Console text is UTF-8 like every report: a stored URL of a damaged database may hold
  // bytes that are not.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  errno = 0;
  bool failed = std::fwrite(text.data(), 1, text.size(), stdout) != text.size();
  int err = errno;
  if (!failed) {
    errno = 0;
    failed = std::fflush(stdout) != 0;
    err = errno;
  }
  if (!failed) return {};
  // A failed call may leave errno at 0, which note_standard_output_failure would ignore as no
  // failure.
  if (err == 0) err = EIO;
  if (err == EPIPE) return {};
  note_standard_output_failure(err);
  return tl::make_unexpected(failure_text(err));
}

}  // namespace corvane::platform
