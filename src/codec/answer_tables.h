// The answer tables, indexed by the command code that the answer carries (frame byte 1):
//   AnswerFieldLists[code], AnswerFieldList(code)  the answer's FieldWidthList; its fields lie
//       back to back from frame byte 3. Empty for the special layouts and for every code without
//       answer fields (such codes give only the command code and the error code).
//   HasSpecialLayout(code)   true for the seven codes 0x11, 0x1D, 0x1F, 0x2E, 0x62, 0xB3, 0xFC;
//   SpecialLayout(code)      their fields, also back to back from frame byte 3, some with a width
//       that the answer itself or FieldStructure decides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/code_table_rows.h"

namespace mirto::codec {

struct AnswerRow {
  CodeList<24> codes;
  ByteList<34> widths;
  std::uint8_t last_byte;  // the last frame byte that the list covers
};

// Command codes                                    Widths in order                 Frame bytes 3 to
inline constexpr AnswerRow kAnswerRows[] = {
    {{0x01},                                         {2},                                  4},
    {{0x02},                                         {1, 2,                                      // then 32 fields of 1
                                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 37},
    {{0x12, 0x13, 0x17, 0x19, 0x25, Through(0x28, 0x2C), 0x71, Through(0x80, 0x84), Through(0x86, 0x88), 0x8A,
      0x8B, Through(0x95, 0x9A), 0xB0, Through(0xC0, 0xC2), 0xFD},
                                                     {1},                                  3},
    {{0x15},                                         {1, 1},                               4},
    {{0x18, 0x1B, Through(0x40, 0x43), 0x50, 0x51, 0x70},
                                                     {1, 2},                               5},
    {{0x1A},                                         {1, 6},                               9},
    {{0x2D},                                         {40, 2, 1},                          45},
    {{0x63},                                         {1, 1, 1, 1, 1},                      7},
    {{0x64, 0x66, 0x67},                             {1, 1, 1, 1, 1, 1, 2, 2},            12},
    {{0x65},                                         {1, 1, 2, 1, 1, 1},                   9},
    {{0x69},                                         {4, 5, 6, 2, 1, 1, 1},               22},
    {{0x85, 0x89},                                   {1, 5},                               8},
    {{Through(0x90, 0x94)},                          {1, 4, 5},                           12},
    {{0x9B, 0x9E},                                   {1, 4},                               7},
    {{0x9F},                                         {1, 4, 4, 5, 5, 3, 3, 1, 1, 1},      30},
    {{0xAB},                                         {5},                                  7},
    {{0xAD},                                         {5, 1, 1, 1, 1, 1, 1, 1, 1},         15},
    {{0xAE},                                         {2, 6, 6, 6, 6},                     28},
    {{0xB1},                                         {18},                                20},  // a text
    {{Through(0xB4, 0xBB)},                          {16},                                18},  // a text
};

// How an answer field is shown.
enum class SpecialField : std::uint8_t {
  kByWidth,           // a field of a field-width list: by the width rule (a number up to 8 bytes)
  kNumber1,           // number, 1 byte
  kNumber2,           // number, 2 bytes
  kNumber8,           // number, 8 bytes (signed)
  kText40,            // text, 40 bytes
  kOptional4,         // optional number: empty when all its bytes are 0xFF
  kOptional5,
  kOptional6,
  kCharacterPair,     // two bytes as two characters with "." between
  kSizeByte,          // number, 1 byte, S: also becomes FieldStructure (0x2E)
  kSizeWide,          // width S, by the width rule (0x2E)
  kFieldStructureWide,// width FieldStructure, by the width rule (0x1F)
  kRestOfAnswer,      // from here to frame byte N, by the width rule (0xB3, 0xFC)
};

// The width in bytes of a field that has a fixed one, else 0.
[[nodiscard]] constexpr std::size_t FixedWidth(SpecialField f) {
  switch (f) {
    case SpecialField::kNumber1: case SpecialField::kSizeByte: return 1;
    case SpecialField::kNumber2: case SpecialField::kCharacterPair: return 2;
    case SpecialField::kOptional4: return 4;
    case SpecialField::kOptional5: return 5;
    case SpecialField::kOptional6: return 6;
    case SpecialField::kNumber8: return 8;
    case SpecialField::kText40: return 40;
    default: return 0;
  }
}

namespace answer_tables_detail {
using F = SpecialField;
// The last field of 0x11 starts at byte 43; it is taken as 4 bytes (43..46), like field 25.
inline constexpr SpecialField kLayout11[] = {
    F::kNumber1, F::kCharacterPair, F::kNumber2,                                         // 1..3: bytes 3..7
    F::kNumber1, F::kNumber1, F::kNumber1, F::kNumber1, F::kNumber2, F::kNumber2,        // 4..9: 8..15
    F::kNumber1, F::kNumber1, F::kNumber1, F::kCharacterPair, F::kNumber2,               // 10..14: 16..22
    F::kNumber1, F::kNumber1, F::kNumber1, F::kNumber1, F::kNumber1,                     // 15..24: 23..32
    F::kNumber1, F::kNumber1, F::kNumber1, F::kNumber1, F::kNumber1,
    F::kOptional4, F::kNumber2, F::kNumber2, F::kNumber1, F::kNumber1,                   // 25..29: 33..42
    F::kOptional4,                                                                       // 30: 43..46
};
inline constexpr SpecialField kLayout1D[] = {F::kOptional5};                             // bytes 3..7
inline constexpr SpecialField kLayout1F[] = {F::kFieldStructureWide};                    // 3..2+F
inline constexpr SpecialField kLayout2E[] = {F::kText40, F::kNumber1, F::kSizeByte,      // 3..42, 43, 44
                                             F::kSizeWide, F::kSizeWide};                // 45..44+2S
inline constexpr SpecialField kLayout62[] = {F::kNumber1, F::kNumber8,                   // 3, 4..11
                                             F::kOptional6, F::kOptional6, F::kOptional6};  // 12..29
inline constexpr SpecialField kLayoutB3[] = {F::kRestOfAnswer};                          // 3..N
inline constexpr SpecialField kLayoutFC[] = {F::kNumber1, F::kNumber1, F::kNumber1,      // 3..8
                                             F::kNumber1, F::kNumber1, F::kNumber1,
                                             F::kRestOfAnswer};                          // 9..N
}  // namespace answer_tables_detail

struct SpecialLayoutRow {
  std::uint8_t code;
  std::span<const SpecialField> fields;
};

inline constexpr SpecialLayoutRow kSpecialLayouts[] = {
    {0x11, answer_tables_detail::kLayout11}, {0x1D, answer_tables_detail::kLayout1D},
    {0x1F, answer_tables_detail::kLayout1F}, {0x2E, answer_tables_detail::kLayout2E},
    {0x62, answer_tables_detail::kLayout62}, {0xB3, answer_tables_detail::kLayoutB3},
    {0xFC, answer_tables_detail::kLayoutFC},
};

namespace answer_tables_detail {

[[nodiscard]] constexpr bool IsSpecial(std::uint8_t code) {
  for (const SpecialLayoutRow& row : kSpecialLayouts) {
    if (row.code == code) return true;
  }
  return false;
}

[[nodiscard]] constexpr std::size_t RowsListing(std::uint8_t code) {
  std::size_t n = IsSpecial(code) ? 1 : 0;
  for (const AnswerRow& row : kAnswerRows) n += row.codes.Contains(code) ? 1 : 0;
  return n;
}

[[nodiscard]] constexpr bool NoCodeListedTwice() {
  for (int code = 0; code < 256; ++code) {
    if (RowsListing(static_cast<std::uint8_t>(code)) > 1) return false;
  }
  return true;
}

[[nodiscard]] constexpr std::size_t CodesWithList() {
  std::size_t n = 0;
  for (const AnswerRow& row : kAnswerRows) n += row.codes.CodeCount();
  return n;
}

[[nodiscard]] constexpr bool ListsCoverTheirBytes() {
  for (const AnswerRow& row : kAnswerRows) {
    if (2 + row.widths.Sum() != row.last_byte) return false;
  }
  return true;
}

[[nodiscard]] constexpr std::size_t FixedBytes(std::span<const SpecialField> fields) {
  std::size_t n = 0;
  for (SpecialField f : fields) n += FixedWidth(f);
  return n;
}

[[nodiscard]] constexpr std::array<FieldWidthList, 256> MakeFieldLists() {
  std::array<FieldWidthList, 256> lists{};
  for (const AnswerRow& row : kAnswerRows) {
    for (int code = 0; code < 256; ++code) {
      if (row.codes.Contains(static_cast<std::uint8_t>(code))) lists[static_cast<std::size_t>(code)] = row.widths.View();
    }
  }
  return lists;
}

static_assert(NoCodeListedTwice(), "a command code has one answer layout");
static_assert(CodesWithList() == 74, "74 command codes have an answer field-width list");
static_assert(ListsCoverTheirBytes(), "each list ends at the frame byte its row names");
static_assert(std::size(kLayout11) == 30 && FixedBytes(kLayout11) == 44, "0x11: 30 fields over bytes 3..46");
static_assert(std::size(kLayout2E) == 5 && FixedBytes(kLayout2E) == 42, "0x2E: bytes 3..44, then two of size S");
static_assert(std::size(kLayout62) == 5 && FixedBytes(kLayout62) == 27, "0x62: bytes 3..29");
static_assert(std::size(kLayoutFC) == 7 && FixedBytes(kLayoutFC) == 6, "0xFC: bytes 3..8, then the rest");

}  // namespace answer_tables_detail

inline constexpr std::array<FieldWidthList, 256> AnswerFieldLists = answer_tables_detail::MakeFieldLists();

[[nodiscard]] constexpr FieldWidthList AnswerFieldList(std::uint8_t code) { return AnswerFieldLists[code]; }

[[nodiscard]] constexpr bool HasSpecialLayout(std::uint8_t code) { return answer_tables_detail::IsSpecial(code); }

// The fields of a special layout; empty for every other code.
[[nodiscard]] constexpr std::span<const SpecialField> SpecialLayout(std::uint8_t code) {
  for (const SpecialLayoutRow& row : kSpecialLayouts) {
    if (row.code == code) return row.fields;
  }
  return {};
}

// The bytes of an answer's fields that the layout itself fixes: the field-width list's sum, or
// for a special layout its fields of fixed width (a field whose width the answer decides counts 0).
[[nodiscard]] constexpr std::size_t FixedAnswerBytes(std::uint8_t code) {
  std::size_t n = 0;
  if (HasSpecialLayout(code)) return answer_tables_detail::FixedBytes(SpecialLayout(code));
  for (const std::uint8_t width : AnswerFieldList(code)) n += width;
  return n;
}

// One descriptor for every answer field, of a field-width list or of a special layout: how it is
// shown and its width in bytes (0 where the answer decides). AnswerLayout(code) lists them in
// order from frame byte 3; the decoder and `mirtoctl codes` read only this.
struct AnswerField {
  SpecialField kind = SpecialField::kByWidth;
  std::uint8_t width = 0;
};

inline constexpr std::size_t kMaxAnswerFields = 34;  // 0x02's list is the longest

namespace answer_tables_detail {

struct LayoutRow {
  std::array<AnswerField, kMaxAnswerFields> fields{};
  std::size_t size = 0;
};

[[nodiscard]] constexpr std::array<LayoutRow, 256> MakeLayouts() {
  std::array<LayoutRow, 256> layouts{};
  for (const AnswerRow& list : kAnswerRows) {
    for (int code = 0; code < 256; ++code) {
      if (!list.codes.Contains(static_cast<std::uint8_t>(code))) continue;
      LayoutRow& row = layouts[static_cast<std::size_t>(code)];
      for (std::size_t i = 0; i < list.widths.size; ++i) {
        row.fields[i] = AnswerField{SpecialField::kByWidth, list.widths.bytes[i]};
      }
      row.size = list.widths.size;
    }
  }
  for (const SpecialLayoutRow& special : kSpecialLayouts) {
    LayoutRow& row = layouts[special.code];
    for (std::size_t i = 0; i < special.fields.size(); ++i) {
      row.fields[i] = AnswerField{special.fields[i], static_cast<std::uint8_t>(FixedWidth(special.fields[i]))};
    }
    row.size = special.fields.size();
  }
  return layouts;
}

}  // namespace answer_tables_detail

inline constexpr std::array<answer_tables_detail::LayoutRow, 256> AnswerLayouts = answer_tables_detail::MakeLayouts();

[[nodiscard]] constexpr std::span<const AnswerField> AnswerLayout(std::uint8_t code) {
  return {AnswerLayouts[code].fields.data(), AnswerLayouts[code].size};
}

static_assert(AnswerFieldLists[0x02].size() == 34 && AnswerFieldLists[0x14].empty() && AnswerFieldLists[0x11].empty());
static_assert(AnswerLayout(0x02).size() == 34 && AnswerLayout(0x11).size() == 30 && AnswerLayout(0x14).empty());
static_assert(FixedAnswerBytes(0x1D) == 5 && FixedAnswerBytes(0x62) == 27 && FixedAnswerBytes(0xB3) == 0);
static_assert(HasSpecialLayout(0xFC) && !HasSpecialLayout(0x01));

}  // namespace mirto::codec
