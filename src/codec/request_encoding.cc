#include "codec/request_encoding.h"
#include "codec/command_codes.h"

#include <algorithm>

#include "codec/code_pages.h"
#include "codec/number_field.h"
#include "codec/request_tables.h"

namespace mirto::codec {

namespace {

constexpr std::size_t kTableValueFirst = 10;     // after the code and the fields 4, 1, 2, 1
constexpr std::size_t kMaxNumberWidth = 8;

}  // namespace

NextFieldResult NextField(std::string_view rest) {
  NextFieldResult result{{}, rest.size()};
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ',') {
      result.used = i + 1;
      return result;
    }
    if (c == '/') {
      // "/" takes the next character literally; a "/" at the very end is dropped.
      if (i + 1 < rest.size()) result.field.push_back(rest[++i]);
      continue;
    }
    result.field.push_back(c);
  }
  return result;
}

int FieldAt(std::string_view line, std::size_t offset) {
  int field = 1;
  for (std::size_t i = 0; i < offset && i < line.size(); ++i) {
    if (line[i] == '/') {
      ++i;  // the escaped character, a comma too, stays in the field
    } else if (line[i] == ',') {
      ++field;
    }
  }
  return field;
}

void EncodeField(link::Frame& frame, std::size_t first, std::size_t width, std::string_view text) {
  // Nothing is ever written past the frame's last byte, whatever the width.
  const std::size_t end = std::min(frame.size(), first + width);
  if (width == 0 || first >= end) return;
  if (width <= kMaxNumberWidth) {
    // The low bytes of the two's complement, least significant first.
    auto bits = static_cast<std::uint64_t>(ReadNumberField(text));
    for (std::size_t i = first; i < end; ++i, bits >>= 8) frame[i] = static_cast<std::uint8_t>(bits & 0xFF);
    return;
  }
  const std::string device = ToDeviceText(text);
  for (std::size_t k = 0; first + k < end; ++k) {
    frame[first + k] = k < device.size() ? static_cast<std::uint8_t>(device[k]) : 0;
  }
}

void BuildRequest(link::Frame& frame, std::uint8_t code, std::string_view line, std::uint8_t field_structure) {
  frame[0] = RequestCount(code);
  frame[1] = code;
  std::string_view rest = line;
  std::size_t position = 2;
  auto encode_next = [&](std::size_t width) {
    const NextFieldResult next = NextField(rest);
    rest.remove_prefix(next.used);
    EncodeField(frame, position, width, next.field);
    position += width;
  };
  for (const std::uint8_t width : RequestFieldList(code)) encode_next(width);
  if (code == kWriteTableField) {
    // The count byte decides what travels, so it never passes 255: a size above 245 sends the
    // value cut to the 246 bytes from 10 to 255 (EncodeField writes nothing past the frame).
    position = kTableValueFirst;
    encode_next(field_structure);
    frame[0] = static_cast<std::uint8_t>(std::min<std::size_t>(field_structure + std::size_t{9}, 255));
  }
}

}  // namespace mirto::codec
