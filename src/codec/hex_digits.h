#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirto::codec {

// Two upper-case hexadecimal digits.
[[nodiscard]] std::string HexByte(std::uint8_t value);
// 0..15 for 0-9, A-F, a-f; nothing for any other character (the caller ends the program with
// ParameterError).
[[nodiscard]] std::optional<std::uint8_t> HexDigitValue(char c);
// "11", "fc", "5": a command code written as one or two hexadecimal digits; nothing for anything
// else.
[[nodiscard]] std::optional<std::uint8_t> ParseCommandCode(std::string_view text);

}  // namespace mirto::codec
