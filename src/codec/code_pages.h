// Code page 866 (files, screen) <-> Windows-1251 (the register's frames): only the Russian
// letters, Ё, ё and № change; every other byte passes, so lengths are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirto::codec {

// Only the Russian letters move between the two code pages; every other byte is the same in both.
[[nodiscard]] constexpr std::uint8_t ToDeviceByte(std::uint8_t cp866) {
  if (cp866 >= 0x80 && cp866 <= 0xAF) return static_cast<std::uint8_t>(cp866 + 0x40);  // А..Я, а..п
  if (cp866 >= 0xE0 && cp866 <= 0xEF) return static_cast<std::uint8_t>(cp866 + 0x10);  // р..я
  if (cp866 == 0xF0) return 0xA8;                                                      // Ё
  if (cp866 == 0xF1) return 0xB8;                                                      // ё
  if (cp866 == 0xFC) return 0xB9;                                                      // №
  return cp866;
}

[[nodiscard]] constexpr std::uint8_t FromDeviceByte(std::uint8_t cp1251) {
  if (cp1251 >= 0xC0 && cp1251 <= 0xEF) return static_cast<std::uint8_t>(cp1251 - 0x40);  // А..Я, а..п
  if (cp1251 >= 0xF0) return static_cast<std::uint8_t>(cp1251 - 0x10);                    // р..я
  if (cp1251 == 0xA8) return 0xF0;                                                         // Ё
  if (cp1251 == 0xB8) return 0xF1;                                                         // ё
  if (cp1251 == 0xB9) return 0xFC;                                                         // №
  return cp1251;
}

[[nodiscard]] std::string ToDeviceText(std::string_view cp866);
[[nodiscard]] std::string FromDeviceText(std::string_view cp1251);

}  // namespace mirto::codec
