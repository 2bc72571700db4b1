#include "codec/number_field.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace mirto::codec {

namespace {

constexpr int kMaxIntegerDigits = 19;  // 10^19 - 1 still fits an unsigned 64-bit magnitude

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits of the mantissa, the integer part's followed by the fraction's, without the point.
struct Mantissa {
  std::string_view integer;
  std::string_view fraction;
  [[nodiscard]] std::size_t size() const { return integer.size() + fraction.size(); }
  [[nodiscard]] int Digit(std::size_t i) const {
    return (i < integer.size() ? integer[i] : fraction[i - integer.size()]) - '0';
  }
};

std::string_view TakeDigits(std::string_view text, std::size_t& i) {
  const std::size_t begin = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  return text.substr(begin, i - begin);
}

}  // namespace

std::int64_t ReadNumberField(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  Mantissa mantissa;
  mantissa.integer = TakeDigits(text, i);
  if (mantissa.integer.empty()) return 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa.fraction = TakeDigits(text, i);
    if (mantissa.fraction.empty()) return 0;
  }

  // The exponent is capped just beyond where it can still matter (the text's own length plus the
  // digits of the 64-bit range), so a huge exponent neither overflows nor changes the result.
  const std::int64_t cap = static_cast<std::int64_t>(text.size()) + 2 * std::int64_t{kMaxIntegerDigits};
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    const std::string_view digits = TakeDigits(text, i);
    if (digits.empty()) return 0;
    for (char d : digits) exponent = std::min<std::int64_t>(exponent * 10 + (d - '0'), cap);
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return 0;

  // Value = 0.d1d2...dn * 10^k with d1 the first non-zero digit; k digits lie before the point.
  std::size_t first = 0;
  while (first < mantissa.size() && mantissa.Digit(first) == 0) ++first;
  if (first == mantissa.size()) return 0;
  const auto significant = static_cast<std::int64_t>(mantissa.size() - first);
  const std::int64_t k =
      significant + exponent - static_cast<std::int64_t>(mantissa.fraction.size());

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (k > kMaxIntegerDigits) return negative ? kMin : kMax;

  std::uint64_t magnitude = 0;
  for (std::int64_t j = 0; j < k; ++j) {
    const int d = j < significant ? mantissa.Digit(first + static_cast<std::size_t>(j)) : 0;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(d);
  }
  // Below 0.1 (k < 0) everything rounds to 0; otherwise the first dropped digit decides, and
  // a 5 with nothing but zeros after it is a half that goes to the even neighbour.
  if (k >= 0 && k < significant) {
    const std::size_t dropped = first + static_cast<std::size_t>(k);
    const int r = mantissa.Digit(dropped);
    bool beyond_half = false;
    for (std::size_t j = dropped + 1; j < mantissa.size() && !beyond_half; ++j) beyond_half = mantissa.Digit(j) != 0;
    if (r > 5 || (r == 5 && (beyond_half || (magnitude & 1U) != 0))) ++magnitude;
  }

  if (!negative) return magnitude > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(magnitude);
  if (magnitude > static_cast<std::uint64_t>(kMax) + 1) return kMin;
  return static_cast<std::int64_t>(0 - magnitude);  // modular, so 2^63 gives INT64_MIN exactly
}

}  // namespace mirto::codec
