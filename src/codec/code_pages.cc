/*
 * Both conversions copy their input, then replace the copy's bytes one by one through the header's
 * mappings.
 */
#include "codec/code_pages.h"

namespace mirto::codec {

std::string ToDeviceText(std::string_view cp866) {
  std::string text(cp866);
  // For example, 0x80 becomes 0xC0 and 0xE0 becomes 0xF0.
  for (char& c : text) c = static_cast<char>(ToDeviceByte(static_cast<std::uint8_t>(c)));
  return text;
}

std::string FromDeviceText(std::string_view cp1251) {
  std::string text(cp1251);
  for (char& c : text) c = static_cast<char>(FromDeviceByte(static_cast<std::uint8_t>(c)));
  return text;
}

}  // namespace mirto::codec
