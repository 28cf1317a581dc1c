#pragma once
// Writing code points as UTF-8.

#include <cstdint>
#include <string>

namespace korvane::text {

// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace korvane::text
