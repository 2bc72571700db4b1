// Building blocks for the constant command tables: a row names its command codes (single codes
// and ranges such as Through(0xA7, 0xB3)) and carries a short list of bytes, its field widths.
// Both are fixed-capacity, so whole tables are constexpr and the compiler can check them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace mirto::codec {

// Field widths in bytes, in order: 0..8 a little-endian number, 9 and more a text.
using FieldWidthList = std::span<const std::uint8_t>;

// One command code, or every code from `first` to `last`, both included.
struct CodeRange {
  std::uint8_t first;
  std::uint8_t last;
  constexpr CodeRange() : first(0), last(0) {}
  constexpr CodeRange(std::uint8_t code) : first(code), last(code) {}  // NOLINT: implicit on purpose
  constexpr CodeRange(std::uint8_t from, std::uint8_t to) : first(from), last(to) {}
};

[[nodiscard]] constexpr CodeRange Through(std::uint8_t first, std::uint8_t last) { return {first, last}; }

template <std::size_t Capacity>
struct CodeList {
  std::array<CodeRange, Capacity> ranges{};
  std::size_t size = 0;
  constexpr CodeList(std::initializer_list<CodeRange> list) {
    for (const CodeRange& r : list) ranges[size++] = r;
  }
  [[nodiscard]] constexpr bool Contains(std::uint8_t code) const {
    for (std::size_t i = 0; i < size; ++i) {
      if (code >= ranges[i].first && code <= ranges[i].last) return true;
    }
    return false;
  }
  [[nodiscard]] constexpr std::size_t CodeCount() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) n += static_cast<std::size_t>(ranges[i].last - ranges[i].first) + 1;
    return n;
  }
};

template <std::size_t Capacity>
struct ByteList {
  std::array<std::uint8_t, Capacity> bytes{};
  std::size_t size = 0;
  constexpr ByteList(std::initializer_list<std::uint8_t> list) {
    for (std::uint8_t b : list) bytes[size++] = b;
  }
  [[nodiscard]] constexpr FieldWidthList View() const { return {bytes.data(), size}; }
  [[nodiscard]] constexpr std::size_t Sum() const {
    std::size_t s = 0;
    for (std::size_t i = 0; i < size; ++i) s += bytes[i];
    return s;
  }
};

}  // namespace mirto::codec
