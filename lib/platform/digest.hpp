#pragma once
// Message digests over bytes, written as lower-case hexadecimal text.
#include <string>
#include <string_view>

namespace corvane::platform {

// SHA-1 of `bytes`: 40 lower-case hexadecimal digits, two per byte, zero-padded.
std::string sha1_hex(std::string_view bytes);

}  // namespace corvane::platform
