/*
 * Checks a parameter line against the field widths that the codec's tables give for its command
 * and returns the first thing wrong, or nothing when the line may be sent. CheckStrict looks at
 * the command code first, then at the number of fields, then at the fields from left to right,
 * each through CheckField. The value of a table write has a width that only the register knows, so
 * CheckTableValue can test it alone and later. An error carries the field's number counted from 1,
 * or 0 when the command code is at fault. No state is kept between calls.
 */
#include "api/input_rules.h"
#include "codec/command_codes.h"

#include <cstdio>
#include <limits>

#include "codec/hex_digits.h"
#include "codec/number_field.h"
#include "codec/request_encoding.h"
#include "codec/request_tables.h"
#include "codec/text_round_trip.h"
#include "platform/cp866_utf8.h"

namespace mirto::api {
namespace {

// Fields up to this width are numbers, since 8 bytes fill an int64; wider ones are texts.
constexpr std::size_t kMaxNumberWidth = 8;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns `i` unchanged when no digit stands there, which is how the caller notices missing
// digits.
std::size_t SkipDigits(std::string_view text, std::size_t i) {
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i;
}

// The number rule's grammar with nothing around it: a sign, digits, a fraction, an exponent.
// Blanks, which the batch run skips in front, are refused too: " 12" and "12 " alike.
bool IsStrictNumber(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t end = SkipDigits(text, i);
  // At least one digit must come before any point, so "+" and ".5" are refused.
  if (end == i) return false;
  i = end;
  if (i < text.size() && text[i] == '.') {
    end = SkipDigits(text, i + 1);
    // A point needs a digit after it: "5." is refused, "5.0" passes.
    if (end == i + 1) return false;
    i = end;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    end = SkipDigits(text, i);
    if (end == i) return false;
    i = end;
  }
  return i == text.size();
}

// The number rule saturates beyond the 64-bit range; only a plain integer that is the bound
// itself reads as the bound.
bool IsExactBound(std::string_view text, bool negative) {
  // The sign can go because `negative` already tells which bound is meant. Leading zeros go next,
  // so "+009223372036854775807" still counts as the bound, while "1e30", which saturates to the
  // same value, does not.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  return text == (negative ? "9223372036854775808" : "9223372036854775807");
}

// `width` must be at least 1: the shift by 8 * width - 1 below has no meaning for 0, and
// CheckField returns before that. Widths of 8 and more leave early because a shift by 64 is
// undefined.
bool FitsWidth(std::string_view text, std::int64_t value, std::size_t width) {
  if (width >= kMaxNumberWidth) {
    if (value == std::numeric_limits<std::int64_t>::max()) return IsExactBound(text, false);
    if (value == std::numeric_limits<std::int64_t>::min()) return IsExactBound(text, true);
    return true;
  }
  // Either reading of the bytes, signed or not: the register's fields are both.
  const std::int64_t low = -(std::int64_t{1} << (8 * width - 1));
  // For 1 byte the range is -128 to 255, so 200 and -56 both pass though they give the same byte,
  // and 256 is refused.
  const std::int64_t high = (std::int64_t{1} << (8 * width)) - 1;
  return value >= low && value <= high;
}

std::string Bytes(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

InputError FieldError(int field, const std::string& what) {
  return {"field " + std::to_string(field) + ": " + what, field};
}

// Tests one field by the width rule: 0 must be empty, 1 to 8 is a number, anything wider is a
// text. `number` is used only in the message and the error.
std::optional<InputError> CheckField(int number, std::string_view field, std::size_t width) {
  for (const char c : field) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) return FieldError(number, "a NUL byte is not allowed");
    if (b == '\r' || b == '\n') return FieldError(number, "a line break is not allowed");
  }
  if (width == 0) {
    if (field.empty()) return std::nullopt;
    return FieldError(number, "\"" + Shown(field) + "\" does not fit: the register reports this field 0 bytes wide");
  }
  if (width <= kMaxNumberWidth) {
    if (field.empty()) return std::nullopt;  // an empty number is 0, as in the batch run
    if (!IsStrictNumber(field)) return FieldError(number, "\"" + Shown(field) + "\" is not a number");
    // Read only after the grammar has passed, so that text which is no number cannot slip through
    // as 0.
    const std::int64_t value = codec::ReadNumberField(field);
    if (!FitsWidth(field, value, width)) {
      return FieldError(number, "\"" + Shown(field) + "\" does not fit in " + Bytes(width));
    }
    return std::nullopt;
  }
  // Lengths are counted in code page 866 bytes, one to a character. A shorter text passes.
  if (field.size() > width) {
    return FieldError(number, "the text is " + Bytes(field.size()) + " long, the field holds " + std::to_string(width));
  }
  // A text must read back as it was written: no character that the register keeps as another.
  for (const char c : field) {
    const auto b = static_cast<std::uint8_t>(c);
    if (codec::kReadBack[b] != b) {
      return FieldError(number, "\"" + Shown(std::string_view(&c, 1)) + "\" would come back from the register as \"" +
                                    Shown(std::string(1, static_cast<char>(codec::kReadBack[b]))) + "\"");
    }
  }
  return std::nullopt;
}

// The fields the line gives, an empty one after a last comma included; none in an empty line.
std::size_t WrittenFields(std::string_view line) {
  std::size_t count = 0;
  bool after_comma = false;
  while (!line.empty()) {
    const codec::NextFieldResult next = codec::NextField(line);
    after_comma = next.used > 0 && line[next.used - 1] == ',' && next.used == line.size();
    line.remove_prefix(next.used);
    ++count;
  }
  return count + (after_comma ? 1 : 0);
}

}  // namespace

// The strings own their bytes, so they outlive `line`. A comma that ends the line adds no field
// here: "1,2," gives two.
std::vector<std::string> SplitLine(std::string_view line) {
  std::vector<std::string> fields;
  while (!line.empty()) {
    codec::NextFieldResult next = codec::NextField(line);
    line.remove_prefix(next.used);
    fields.push_back(std::move(next.field));
  }
  return fields;
}

std::string Shown(std::string_view cp866) {
  std::string plain;
  for (const char c : cp866) {
    // Without the cast, a high byte would be negative where char is signed and would be escaped as
    // a control byte.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      plain += escaped;
    } else {
      plain += c;
    }
  }
  // Converted last, which leaves the escapes alone because they are plain ASCII.
  return platform::Cp866ToUtf8(plain);
}

std::optional<InputError> CheckStrict(std::uint8_t code, std::string_view line,
                                      std::optional<std::uint8_t> value_width, bool fields_counted) {
  // A request count of 0 marks a code the tables do not know.
  if (codec::RequestCount(code) == 0) {
    return InputError{"unknown command code 0x" + codec::HexByte(code), 0};
  }
  const std::vector<std::string> fields = SplitLine(line);
  const codec::FieldWidthList widths = codec::RequestFieldList(code);
  const std::size_t allowed = codec::RequestFieldCount(code);
  // The error points at the first surplus field: with 3 allowed and 5 given, that is field 4.
  if (fields.size() > allowed) {
    return InputError{"too many fields: command 0x" + codec::HexByte(code) + " takes " + std::to_string(allowed) +
                          ", the line has " + std::to_string(fields.size()),
                      static_cast<int>(allowed + 1)};
  }
  // Counts with WrittenFields, not fields.size(), so "1,2," satisfies a command that takes three
  // fields. The error names the first missing one.
  if (const std::size_t written = WrittenFields(line); !fields_counted && written < allowed) {
    return InputError{"too few fields: command 0x" + codec::HexByte(code) + " takes " + std::to_string(allowed) +
                          ", the line has " + std::to_string(written),
                      static_cast<int>(written + 1)};
  }
  // Stops at the shorter of the two lists; a field without a listed width passes unchecked.
  for (std::size_t i = 0; i < fields.size() && i < widths.size(); ++i) {
    if (auto error = CheckField(static_cast<int>(i + 1), fields[i], widths[i])) return error;
  }
  if (code == codec::kWriteTableField && value_width) return CheckTableValue(line, *value_width);
  return std::nullopt;
}

std::optional<InputError> CheckTableValue(std::string_view line, std::uint8_t value_width) {
  const std::vector<std::string> fields = SplitLine(line);
  const std::size_t value_field = codec::RequestFieldCount(codec::kWriteTableField) - 1;  // the last
  // A line that stops before the value has nothing to check here.
  if (fields.size() <= value_field) return std::nullopt;
  return CheckField(static_cast<int>(value_field + 1), fields[value_field], value_width);
}

}  // namespace mirto::api
