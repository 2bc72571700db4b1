// An answer Frame -> the answer line, by AnswerFieldLists and the seven special layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/frame.h"

namespace mirto::codec {

// One field: width 0..8 a number, 9..255 a text (commas escaped as "/,", code page 866).
[[nodiscard]] std::string DecodeField(const link::Frame& frame, std::size_t first, std::size_t width);

// The answer line (at most 255 characters). An answer to 0x2E with N above 2 sets
// `field_structure` (FieldStructure); the 0x1F layout reads it.
[[nodiscard]] std::string FormatAnswer(const link::Frame& frame, std::uint8_t& field_structure);

}  // namespace mirto::codec
