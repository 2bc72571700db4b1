// The code-page maps against glibc's iconv for every byte, and the hexadecimal digits.
#include "codec/code_pages.h"
#include "codec/hex_digits.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mirto::codec {
namespace {

// One byte of `from` as a Unicode code point, or nothing when iconv cannot convert it.
std::optional<std::uint32_t> CodePoint(const char* from, std::uint8_t byte) {
  iconv_t cd = iconv_open("UTF-32LE", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  char in[1] = {static_cast<char>(byte)};
  unsigned char out[8] = {};
  char* in_ptr = in;
  char* out_ptr = reinterpret_cast<char*>(out);
  std::size_t in_left = 1;
  std::size_t out_left = sizeof out;
  const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || out_left != 4) return std::nullopt;
  return std::uint32_t{out[0]} | std::uint32_t{out[1]} << 8 | std::uint32_t{out[2]} << 16 | std::uint32_t{out[3]} << 24;
}

// The byte that stands for `code_point` in `to`.
std::optional<std::uint8_t> ByteOf(const char* to, std::uint32_t code_point) {
  iconv_t cd = iconv_open(to, "UTF-32LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  char in[4] = {static_cast<char>(code_point & 0xFF), static_cast<char>((code_point >> 8) & 0xFF),
                static_cast<char>((code_point >> 16) & 0xFF), static_cast<char>(code_point >> 24)};
  char out[4] = {};
  char* in_ptr = in;
  char* out_ptr = out;
  std::size_t in_left = sizeof in;
  std::size_t out_left = sizeof out;
  const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || out_left != 3) return std::nullopt;
  return static_cast<std::uint8_t>(out[0]);
}

// The Russian alphabet: А..я, Ё, ё, and the sign №.
bool IsConverted(std::uint32_t cp) { return (cp >= 0x0410 && cp <= 0x044F) || cp == 0x0401 || cp == 0x0451 || cp == 0x2116; }

// What the reference says `byte` of `from` becomes in `to`: the same letter when it is one of
// the converted characters, the same byte otherwise.
std::uint8_t Reference(const char* from, const char* to, std::uint8_t byte) {
  const std::optional<std::uint32_t> cp = CodePoint(from, byte);
  if (!cp || !IsConverted(*cp)) return byte;
  const std::optional<std::uint8_t> mapped = ByteOf(to, *cp);
  return mapped ? *mapped : byte;
}

TEST(CodePages, IconvIsAvailable) {
  ASSERT_EQ(CodePoint("CP866", 0x80), 0x0410U) << "glibc iconv without CP866";
  ASSERT_EQ(ByteOf("WINDOWS-1251", 0x0410), 0xC0) << "glibc iconv without WINDOWS-1251";
}

TEST(CodePages, EveryByteMatchesIconv) {
  int converted_866 = 0;
  int converted_1251 = 0;
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    const std::uint8_t to_device = Reference("CP866", "WINDOWS-1251", byte);
    const std::uint8_t from_device = Reference("WINDOWS-1251", "CP866", byte);
    EXPECT_EQ(ToDeviceByte(byte), to_device) << "cp866 byte " << b;
    EXPECT_EQ(FromDeviceByte(byte), from_device) << "cp1251 byte " << b;
    converted_866 += to_device != byte;
    converted_1251 += from_device != byte;
  }
  // 64 letters, Ё, ё and № move; nothing else.
  EXPECT_EQ(converted_866, 67);
  EXPECT_EQ(converted_1251, 67);
}

TEST(CodePages, LiteralSamples) {
  EXPECT_EQ(ToDeviceText("\x80\xAF\xE0\xEF\xF0\xF1\xFC"), "\xC0\xEF\xF0\xFF\xA8\xB8\xB9");  // А п р я Ё ё №
  EXPECT_EQ(FromDeviceText("\xC0\xEF\xF0\xFF\xA8\xB8\xB9"), "\x80\xAF\xE0\xEF\xF0\xF1\xFC");
  // A box-drawing byte passes into 1251, where it is a capital letter, and comes back as one.
  EXPECT_EQ(ToDeviceText("\xC4"), "\xC4");
  EXPECT_EQ(FromDeviceText("\xC4"), "\x84");
  EXPECT_EQ(ToDeviceText(""), "");
  EXPECT_EQ(FromDeviceText(""), "");
}

TEST(CodePages, KeepLengthAndPositionsOf255Characters) {
  std::string text;
  for (int i = 0; i < 255; ++i) text.push_back(static_cast<char>(i + 1));
  const std::string device = ToDeviceText(text);
  const std::string back = FromDeviceText(text);
  ASSERT_EQ(device.size(), 255U);
  ASSERT_EQ(back.size(), 255U);
  for (std::size_t k = 0; k < text.size(); ++k) {
    EXPECT_EQ(static_cast<std::uint8_t>(device[k]), ToDeviceByte(static_cast<std::uint8_t>(text[k])));
    EXPECT_EQ(static_cast<std::uint8_t>(back[k]), FromDeviceByte(static_cast<std::uint8_t>(text[k])));
  }
  EXPECT_EQ(ToDeviceText(std::string(1, '\0')), std::string(1, '\0'));
}

TEST(HexDigits, HexByte) {
  EXPECT_EQ(HexByte(0x00), "00");
  EXPECT_EQ(HexByte(0x0A), "0A");
  EXPECT_EQ(HexByte(0x0F), "0F");
  EXPECT_EQ(HexByte(0xF0), "F0");
  EXPECT_EQ(HexByte(0xFF), "FF");
  EXPECT_EQ(HexByte(0x2E), "2E");
}

TEST(HexDigits, HexDigitValueOfEveryCharacter) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    std::optional<std::uint8_t> expected;
    if (c >= '0' && c <= '9') expected = static_cast<std::uint8_t>(c - 0x30);
    if (c >= 'A' && c <= 'F') expected = static_cast<std::uint8_t>(c - 0x37);
    if (c >= 'a' && c <= 'f') expected = static_cast<std::uint8_t>(c - 0x57);
    EXPECT_EQ(HexDigitValue(ch), expected) << "character " << c;
  }
  EXPECT_EQ(HexDigitValue('b'), 11);
  EXPECT_EQ(HexDigitValue('B'), 11);
  EXPECT_EQ(HexDigitValue('G'), std::nullopt);
  EXPECT_EQ(HexDigitValue('x'), std::nullopt);
  EXPECT_EQ(HexDigitValue(' '), std::nullopt);
}

}  // namespace
}  // namespace mirto::codec
