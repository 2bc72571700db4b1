/*
 * Formats bytes as hexadecimal and parses command codes digit by digit through HexDigitValue,
 * whose empty result fails the whole parse.
 */
#include "codec/hex_digits.h"

namespace mirto::codec {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}  // namespace

std::string HexByte(std::uint8_t value) {
  // High nibble first: 0xFC picks kDigits[15], then kDigits[12].
  return {kDigits[value >> 4], kDigits[value & 0x0F]};
}

std::optional<std::uint8_t> HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

std::optional<std::uint8_t> ParseCommandCode(std::string_view text) {
  // With at most two digits the value cannot exceed 255, so the narrowing cast below loses
  // nothing.
  if (text.empty() || text.size() > 2) return std::nullopt;
  std::uint8_t value = 0;
  for (const char c : text) {
    const std::optional<std::uint8_t> digit = HexDigitValue(c);
    if (!digit) return std::nullopt;
    // "fc" gives 15, then 15 * 16 + 12 = 252.
    value = static_cast<std::uint8_t>(value * 16 + *digit);
  }
  return value;
}

}  // namespace mirto::codec
