// Code page 866 (files, screen) <-> Windows-1251 (the register's frames): only the Russian
// letters, Ё, ё and № change; every other byte passes, so lengths are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirto::codec {

[[nodiscard]] std::uint8_t ToDeviceByte(std::uint8_t cp866);
[[nodiscard]] std::uint8_t FromDeviceByte(std::uint8_t cp1251);
[[nodiscard]] std::string ToDeviceText(std::string_view cp866);
[[nodiscard]] std::string FromDeviceText(std::string_view cp1251);

}  // namespace mirto::codec
