#pragma once
// zlib's deflate for bytes this program stores and reads back itself.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::platform {

// The bytes compressed as one zlib stream (fast level). Never fails.
std::string deflate_bytes(std::string_view bytes);
// The same stream appended to `out`.
void append_deflated(std::string& out, std::string_view bytes);

// Inflates one zlib stream that must give exactly `size` bytes into `out`; false (and
// `out` unspecified) for anything else: damaged, truncated, longer or shorter data. The
// buffer grows with the bytes really inflated: a `size` beyond what `compressed` can hold
// is refused at once, and a stream that ends early has taken only what it gave.
bool inflate_bytes(std::string_view compressed, std::size_t size, std::string& out);

}  // namespace corvane::platform
