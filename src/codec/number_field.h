// The number rule of a request field: the text read as a decimal real number and converted to the
// nearest integer, halves to the even one, exactly (no binary floating point on the way).
#pragma once

#include <cstdint>
#include <string_view>

namespace mirto::codec {

// Blanks first, an optional "+" or "-", digits, optionally "." and digits, optionally "E" or "e"
// with an optionally signed exponent, and nothing after. Anything else, and the empty text, is 0.
// A value beyond the signed 64-bit range saturates: above INT64_MAX gives INT64_MAX, below
// INT64_MIN gives INT64_MIN (so 1e19 in an 8-byte field is 0x7FFF...FF, never a wrapped sign).
[[nodiscard]] std::int64_t ReadNumberField(std::string_view text);

}  // namespace mirto::codec
