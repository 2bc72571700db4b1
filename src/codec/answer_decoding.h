// An answer Frame -> its typed fields and the answer line, by the answer layouts (AnswerLayout:
// the field-width lists and the seven special layouts, one field descriptor for both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/frame.h"

namespace mirto::codec {

// Frame bytes past the count N (frame byte 0) still hold the request: every field reads them as
// 0, so no request byte ever shows up in a line, and nothing outside the 256 bytes is ever read.

// One field: width 0..8 a number (8 signed; 10^18 or more rounded to 18 significant digits, the
// last digit written as 0), 9..255 a text (commas escaped as "/,", code page 866).
[[nodiscard]] std::string DecodeField(const link::Frame& frame, std::size_t first, std::size_t width);

// One decoded answer field, as the line shows it before escaping and cutting.
struct AnswerValue {
  enum class Kind : std::uint8_t {
    Number,  // `number`
    Text,    // `text`, code page 866
    Pair,    // `text`: two bytes as they came, with "." between (e.g. "1.2"); never escaped
    Empty,   // an optional number that the register left empty (all bytes 0xFF)
  };
  Kind kind = Kind::Number;
  std::int64_t number = 0;
  std::string text;
};

struct DecodedAnswer {
  std::uint8_t code = 0;
  std::uint8_t error_code = 0;
  std::vector<AnswerValue> fields;  // after the code and the error code
};

// The one decoding loop: the fields of an answer by its layout; sets `field_structure` as
// FormatAnswer does.
[[nodiscard]] DecodedAnswer DecodeAnswer(const link::Frame& frame, std::uint8_t& field_structure);

// The answer line (at most 255 characters). An answer to 0x2E with N above 2 sets
// `field_structure` (FieldStructure); the 0x1F layout reads it. The last field of layout 0x11 is
// a 4-byte optional number (bytes 43..46); layout 0xFC with N of 8 or less shows its last field
// as 0.
[[nodiscard]] std::string FormatAnswer(const link::Frame& frame, std::uint8_t& field_structure);
// The answer line of an answer already decoded.
[[nodiscard]] std::string FormatAnswer(const DecodedAnswer& answer);

}  // namespace mirto::codec
