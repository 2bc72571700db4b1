// The thirteen line speeds of the port, as divisors of 115200 bit/s, indexed by SpeedIndex.
#pragma once

#include <array>
#include <cstdint>

namespace mirto::platform {

inline constexpr std::uint32_t kBaseBitRate = 115200;
inline constexpr std::uint8_t kSpeedIndexCount = 13;

//                                                     index:   0    1    2    3   4   5   6   7  8  9 10 11 12
inline constexpr std::array<std::uint16_t, kSpeedIndexCount> BaudDivisors = {1536, 768, 384, 192, 96, 48, 24,
                                                                             12,   8,   6,   3,   2,  1};

// Bits per second at `speed_index` (0..12).
[[nodiscard]] constexpr std::uint32_t BitsPerSecond(std::uint8_t speed_index) {
  return kBaseBitRate / BaudDivisors[speed_index];
}

static_assert(BitsPerSecond(0) == 75 && BitsPerSecond(5) == 2400 && BitsPerSecond(8) == 14400 &&
              BitsPerSecond(9) == 19200 && BitsPerSecond(12) == 115200);

// Start bit, 8 data bits, 2 stop bits.
inline constexpr std::uint32_t kBitsPerCharacter = 11;

}  // namespace mirto::platform
