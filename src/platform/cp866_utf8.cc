#include "platform/cp866_utf8.h"

#include <cstdint>
#include <iterator>
#include <optional>

namespace mirto::platform {
namespace {

// Unicode of the bytes 0x80..0xFF, eight to a row.
constexpr char16_t kUpperHalf[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 0x80 А..З
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 0x88 И..П
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 0x90 Р..Ч
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 0x98 Ш..Я
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // 0xA0 а..з
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // 0xA8 и..п
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0 shades, frames
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8 blocks
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // 0xE0 р..ч
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // 0xE8 ш..я
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,  // 0xF0 Ё ё Є є Ї ї Ў ў
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,  // 0xF8 ° ∙ · √ № ¤ ■ nbsp
};

}  // namespace

std::string Cp866ToUtf8(std::string_view cp866) {
  std::string out;
  out.reserve(cp866.size() * 2);
  for (char c : cp866) {
    auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80) {
      out += c;
      continue;
    }
    char16_t u = kUpperHalf[byte - 0x80];
    if (u < 0x800) {  // two bytes
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {  // three bytes
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

namespace {

// One UTF-8 sequence from the front of `text`: the code point and its length, or nothing when
// the bytes are no valid, shortest-form encoding of a scalar value.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
std::optional<Decoded> DecodeOne(std::string_view text) {
  const auto lead = static_cast<std::uint8_t>(text[0]);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3Fu);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

// The byte of a character in the upper half, or nothing when the code page lacks it.
std::optional<char> UpperHalfByte(char32_t code_point) {
  for (std::size_t i = 0; i < std::size(kUpperHalf); ++i) {
    if (kUpperHalf[i] == code_point) return static_cast<char>(0x80 + i);
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::string, Utf8Failure> Utf8ToCp866(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    const std::optional<Decoded> one = DecodeOne(utf8.substr(offset));
    if (!one) return Utf8Failure{offset, 0};
    if (one->code_point < 0x80) {
      out.push_back(static_cast<char>(one->code_point));
    } else {
      const std::optional<char> byte = UpperHalfByte(one->code_point);
      if (!byte) return Utf8Failure{offset, one->code_point};
      out.push_back(*byte);
    }
    offset += one->length;
  }
  return out;
}

std::string Utf8ToCp866Marked(std::string_view utf8, char mark) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    const std::optional<Decoded> one = DecodeOne(utf8.substr(offset));
    if (!one) {
      out.push_back(mark);
      ++offset;
      continue;
    }
    out.push_back(one->code_point < 0x80 ? static_cast<char>(one->code_point)
                                         : UpperHalfByte(one->code_point).value_or(mark));
    offset += one->length;
  }
  return out;
}

std::optional<std::size_t> InvalidUtf8At(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::optional<Decoded> one = DecodeOne(text.substr(offset));
    if (!one) return offset;
    offset += one->length;
  }
  return std::nullopt;
}

}  // namespace mirto::platform
