// The line speeds: one row per speed code, with its bit rate and its termios speed. The port, the
// exchange, the virtual register and the benchmarks all read this one table (header-only, so the
// register, which links the codec alone, needs nothing more).
#pragma once

#include <termios.h>

#include <cstdint>
#include <iterator>

#include "mirto/mirto.hpp"

namespace mirto::platform {

struct SpeedRow {
  std::uint8_t code;
  std::uint32_t bits_per_second;
  speed_t termios_speed;
};

//                                  code  bit/s   termios
inline constexpr SpeedRow kSpeedTable[] = {
    {0, 2400, B2400}, {1, 4800, B4800}, {2, 9600, B9600}, {3, 19200, B19200},
    {4, 38400, B38400}, {5, 57600, B57600}, {6, 115200, B115200},
};

// The row of a speed code, or nothing for a code outside kFirstSpeedCode..kLastSpeedCode.
[[nodiscard]] constexpr const SpeedRow* SpeedRowOf(std::uint8_t code) {
  for (const SpeedRow& row : kSpeedTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// Start bit, 8 data bits, 2 stop bits.
inline constexpr std::uint32_t kBitsPerCharacter = 11;

// One row for every speed code of the API's range, and none beyond it.
static_assert(std::size(kSpeedTable) == kLastSpeedCode - kFirstSpeedCode + 1 &&
              SpeedRowOf(kFirstSpeedCode)->bits_per_second == 2400 &&
              SpeedRowOf(kLastSpeedCode)->bits_per_second == 115200 && SpeedRowOf(kLastSpeedCode + 1) == nullptr);

}  // namespace mirto::platform
