// What a text byte sent to the register comes back as when an answer holds it. The register
// keeps Windows-1251: a code page 866 byte is sent as ToDeviceByte gives it and read back through
// FromDeviceByte, so the box-drawing characters, ° √ · and the no-break space, which the
// conversion passes unchanged, return as Russian letters. An answer line then shows CR, LF and
// Ctrl-Z as blanks. The strict input rules refuse every byte that this table changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/code_pages.h"

namespace mirto::codec {

// CR and LF would end a line of "out.dat" early and Ctrl-Z the whole file for its reader: an
// answer byte written as a character is a blank instead.
inline constexpr std::uint8_t kLineBreakers[] = {'\r', '\n', 0x1A};

[[nodiscard]] constexpr char AnswerCharacter(std::uint8_t b) {
  for (const std::uint8_t breaker : kLineBreakers) {
    if (b == breaker) return ' ';
  }
  return static_cast<char>(b);
}

// The code page 866 byte that the register's answer gives back for `cp866`.
[[nodiscard]] constexpr std::uint8_t ReadBackByte(std::uint8_t cp866) {
  return static_cast<std::uint8_t>(AnswerCharacter(FromDeviceByte(ToDeviceByte(cp866))));
}

// One row per byte: what it comes back as.
inline constexpr std::array<std::uint8_t, 256> kReadBack = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) table[b] = ReadBackByte(static_cast<std::uint8_t>(b));
  return table;
}();

constexpr std::size_t ChangedIn(std::size_t first, std::size_t last) {
  std::size_t n = 0;
  for (std::size_t b = first; b <= last; ++b) n += kReadBack[b] != b ? 1 : 0;
  return n;
}
// 0xB8 and 0xB9 (╕ ╣) come back as ё and №, all of 0xC0..0xDF, and 0xF2..0xFF but №.
static_assert(ChangedIn(0x80, 0xFF) == 47 && ChangedIn(0xC0, 0xDF) == 32 && ChangedIn(0xF2, 0xFF) == 13);
static_assert(ChangedIn(0x00, 0x7F) == 3, "only CR, LF and Ctrl-Z below 0x80");

}  // namespace mirto::codec
