#pragma once
// The process's standard output. Every command prints through write_standard_output,
// which reports a failed write or flush as an error naming the cause; a writer that
// cannot hand back an error (the terminal logger) tells of its failure with
// note_standard_output_failure, so that the exit status can still say it. A reader that
// has gone (EPIPE, as under `| head`) is no failure: it wanted no more. Thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvane::platform {

// Writes `text` to standard output and flushes it; bytes that are no UTF-8 are written
// as U+FFFD. The error is "could not write to standard output: <cause>".
tl::expected<void, std::string> write_standard_output(std::string_view text);

// Keeps the first failure (an errno value; EPIPE and 0 are ignored) of a write to
// standard output made elsewhere.
void note_standard_output_failure(int err);

// The error text of the first failure written or noted so far, if any.
std::optional<std::string> standard_output_failure();

}  // namespace corvane::platform
