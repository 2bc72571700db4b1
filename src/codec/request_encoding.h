// A command code and a parameter line -> the request Frame, by RequestCountTable and
// RequestFieldLists. Never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/frame.h"

namespace mirto::codec {

struct NextFieldResult {
  std::string field;   // escapes resolved
  std::size_t used;    // characters used up, the ending comma included
};
[[nodiscard]] NextFieldResult NextField(std::string_view rest);

// The 1-based field that byte `offset` of a parameter line falls in, by its commas and escapes.
[[nodiscard]] int FieldAt(std::string_view line, std::size_t offset);

// Writes frame bytes first..first+width-1 by the number rule (width 1..8, see number_field.h) or
// the text rule (9+: ToDeviceText, cut or filled with zero bytes); never past frame byte 255.
void EncodeField(link::Frame& frame, std::size_t first, std::size_t width, std::string_view text);

// Writes byte 0, byte 1 and the fields' bytes, no other byte: bytes that the count covers but no
// field writes (0xA5 byte 9; 0x70, 0x71, 0xFD bytes 2..255) keep what the caller's frame held, so
// the caller hands in a zeroed frame. `field_structure` is FieldStructure, the value size that
// command 0x1E takes; its count is that size plus 9, at most 255 (a size above 245 cuts the value
// at frame byte 255, so everything written is also sent).
void BuildRequest(link::Frame& frame, std::uint8_t code, std::string_view line, std::uint8_t field_structure);

}  // namespace mirto::codec
