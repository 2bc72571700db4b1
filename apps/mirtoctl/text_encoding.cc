#include "text_encoding.h"

#include <langinfo.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/cp866_utf8.h"

namespace mirto::ctl {
namespace {

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: not a well-formed sequence
};

Decoded DecodeOne(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, smallest = 0x10000;
  } else {
    return {};
  }
  if (text.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return {};
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

// Code page 866's upper half, looked up by the library's own table so the two never disagree.
std::array<char32_t, 128> MakeUpperHalf() {
  std::array<char32_t, 128> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string one = platform::Cp866ToUtf8(std::string(1, static_cast<char>(0x80 + i)));
    table[i] = DecodeOne(one, 0).code_point;
  }
  return table;
}

const std::array<char32_t, 128>& UpperHalf() {
  static const std::array<char32_t, 128> table = MakeUpperHalf();
  return table;
}

}  // namespace

std::optional<std::size_t> InvalidUtf8At(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded d = DecodeOne(text, at);
    if (d.length == 0) return at;
    at += d.length;
  }
  return std::nullopt;
}

std::string Cp866ToUtf8(std::string_view cp866) { return platform::Cp866ToUtf8(cp866); }

std::string Utf8ToCp866(std::string_view utf8) {
  const std::array<char32_t, 128>& upper = UpperHalf();
  std::string out;
  out.reserve(utf8.size());
  std::size_t at = 0;
  while (at < utf8.size()) {
    const Decoded d = DecodeOne(utf8, at);
    if (d.length == 0) {
      out += '?';
      ++at;
      continue;
    }
    at += d.length;
    if (d.code_point < 0x80) {
      out += static_cast<char>(d.code_point);
      continue;
    }
    char byte = '?';
    for (std::size_t i = 0; i < upper.size(); ++i) {
      if (upper[i] == d.code_point) {
        byte = static_cast<char>(0x80 + i);
        break;
      }
    }
    out += byte;
  }
  return out;
}

std::string ToUtf8(std::string_view text, TextEncoding encoding) {
  return encoding == TextEncoding::kCp866 ? Cp866ToUtf8(text) : std::string(text);
}

std::string FromUtf8(std::string_view utf8, TextEncoding encoding) {
  return encoding == TextEncoding::kCp866 ? Utf8ToCp866(utf8) : std::string(utf8);
}

TextEncoding EncodingOfLocale() {
  const std::string_view codeset = nl_langinfo(CODESET);
  return codeset == "IBM866" || codeset == "CP866" ? TextEncoding::kCp866 : TextEncoding::kUtf8;
}

}  // namespace mirto::ctl
