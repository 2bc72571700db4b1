#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirto::codec {

// Two upper-case hexadecimal digits.
[[nodiscard]] std::string HexByte(std::uint8_t value);
// 0..15 for 0-9, A-F, a-f; nothing for any other character (the caller ends the program with
// ParameterError).
[[nodiscard]] std::optional<std::uint8_t> HexDigitValue(char c);

}  // namespace mirto::codec
