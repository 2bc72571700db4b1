// The request tables, indexed by the command code:
//   RequestCountTable[code]  the count byte of the request frame (0 for the 146 codes without one);
//   RequestFieldLists[code]  the request's FieldWidthList, empty for codes without fields;
//   RequestCount(code), RequestFieldList(code)  the same as functions.
// Widths 1..8 are number fields, 9 and more (20, 30, 40) text fields; fields lie back to back
// from frame byte 2. Command 0x1E takes one more field as wide as FieldStructure, which
// BuildRequest adds; its table count (255) is always replaced.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/code_table_rows.h"
#include "codec/command_codes.h"

namespace mirto::codec {

struct RequestRow {
  ByteList<11> widths;
  std::uint8_t count;
  CodeList<24> codes;
};

// Field widths, in order                   Count  Command codes
inline constexpr RequestRow kRequestRows[] = {
    {{4, 1},                                   6, {0x01, 0x15, 0x19, 0x1A, 0x1B, 0x20, 0x25, 0x28, 0x2D, 0x62, 0x69, 0xBC}},
    {{4},                                      5, {0x02, 0x03, 0x11, 0x13, 0x1D, 0x24, 0x27, 0x2A, 0x2B, 0x2C, 0x40, 0x41,
                                                   0x42, 0x43, 0x63, 0x64, 0x68, 0x88, 0x89, 0x99, Through(0xA7, 0xB3), 0xBB}},
    {{4, 1, 20},                              26, {0x12}},
    {{4, 1, 1, 1},                             8, {0x14, 0x21, 0x22, 0x23}},
    {{4, 1, 40},                              46, {0x17, 0xC0}},
    {{4, 30, 2},                              37, {0x18}},
    {{4, 5},                                  10, {0x1C, 0x50, 0x51, 0xC2}},
    {{4, 1, 2, 1},                           255, {0x1E}},  // + a FieldStructure-wide field; count = that size + 9
    {{4, 1, 2, 1},                             9, {0x1F}},
    {{4, 1, 1},                                7, {0x29, 0x2E, 0x96, 0x97, 0x98, 0x9B, 0x9E, 0x9F, 0xC1}},
    {{4, 4},                                   9, {0x60, 0xB5}},
    {{4, 4, 5, 6},                            20, {0x65}},
    {{4, 1, 1, 1, 1, 1, 1, 1},                12, {0x66, 0xA2, 0xB8}},
    {{4, 1, 2, 2},                            10, {0x67, 0xA3, 0xB9}},
    {{4, 5, 5, 1, 1, 1, 1, 1, 40},            60, {Through(0x80, 0x84)}},
    {{4, 5, 5, 5, 5, 2, 1, 1, 1, 1, 40},      71, {0x85}},
    {{4, 5, 1, 1, 1, 1, 40},                  54, {0x86, 0x87, 0x8A, 0x8B}},
    {{4, 1, 1, 4, 1, 5, 1, 1, 1, 1, 40},      61, {0x90}},
    {{4, 1, 1, 4, 1, 5, 1, 1, 1, 1, 40},      57, {0x91}},  // 57, not 61: bytes 58..61 never travel
    {{4, 1, 1, 1, 1, 1, 1, 1, 40},            52, {0x92, 0x95}},
    {{4, 1, 1, 4},                            11, {0x93}},
    {{4, 1, 1, 5},                            12, {0x94}},
    {{4, 1, 1, 3, 3},                         13, {0x9A}},
    {{4, 1, 1, 1, 1, 1, 1, 1, 1},             13, {0xA0, 0xB6}},
    {{4, 1, 1, 2, 2},                         11, {0xA1, 0xB7}},
    {{4, 2},                                   7, {0xA4, 0xA6, 0xB4, 0xBA}},
    {{4, 3},                                   9, {0xA5}},  // 9, not 8: byte 9 is sent but no field writes it
    // Codes with a count and no fields.
    {{},                                       1, {0x16, 0x61, 0xFC}},  // the frame holds only the code
    {{},                                     255, {0x70, 0x71, 0xFD}},
};

namespace request_tables_detail {

[[nodiscard]] constexpr bool CountRuleHolds(const RequestRow& row) {
  // The documented exceptions: the count as the register expects it, not as the fields add up.
  if (row.codes.Contains(0x1E) || row.codes.Contains(0x91) || row.codes.Contains(0xA5)) return row.codes.CodeCount() == 1;
  if (row.widths.size == 0) return true;  // count-only codes
  return row.count == 1 + row.widths.Sum();
}

[[nodiscard]] constexpr bool EveryRowCountsRight() {
  for (const RequestRow& row : kRequestRows) {
    if (!CountRuleHolds(row)) return false;
  }
  return true;
}

[[nodiscard]] constexpr bool EveryListStartsWithFourBytes() {
  for (const RequestRow& row : kRequestRows) {
    if (row.widths.size != 0 && row.widths.bytes[0] != 4) return false;
  }
  return true;
}

[[nodiscard]] constexpr std::size_t RowsListing(std::uint8_t code) {
  std::size_t n = 0;
  for (const RequestRow& row : kRequestRows) n += row.codes.Contains(code) ? 1 : 0;
  return n;
}

[[nodiscard]] constexpr bool NoCodeListedTwice() {
  for (int code = 0; code < 256; ++code) {
    if (RowsListing(static_cast<std::uint8_t>(code)) > 1) return false;
  }
  return true;
}

[[nodiscard]] constexpr std::size_t CodesWithCount() {
  std::size_t n = 0;
  for (const RequestRow& row : kRequestRows) n += row.codes.CodeCount();
  return n;
}

[[nodiscard]] constexpr std::array<std::uint8_t, 256> MakeCountTable() {
  std::array<std::uint8_t, 256> table{};
  for (const RequestRow& row : kRequestRows) {
    for (int code = 0; code < 256; ++code) {
      if (row.codes.Contains(static_cast<std::uint8_t>(code))) table[static_cast<std::size_t>(code)] = row.count;
    }
  }
  return table;
}

[[nodiscard]] constexpr std::array<FieldWidthList, 256> MakeFieldLists() {
  std::array<FieldWidthList, 256> lists{};
  for (const RequestRow& row : kRequestRows) {
    for (int code = 0; code < 256; ++code) {
      if (row.codes.Contains(static_cast<std::uint8_t>(code))) lists[static_cast<std::size_t>(code)] = row.widths.View();
    }
  }
  return lists;
}

static_assert(EveryRowCountsRight(), "count = 1 + sum of widths, except 0x1E, 0x91 and 0xA5");
static_assert(EveryListStartsWithFourBytes(), "every request list begins with a 4-byte number field");
static_assert(NoCodeListedTwice(), "a command code has one request row");
static_assert(CodesWithCount() == 110, "110 command codes have a request count");

}  // namespace request_tables_detail

inline constexpr std::array<std::uint8_t, 256> RequestCountTable = request_tables_detail::MakeCountTable();
inline constexpr std::array<FieldWidthList, 256> RequestFieldLists =
    request_tables_detail::MakeFieldLists();

static_assert(RequestCountTable[0x00] == 0 && RequestCountTable[0xFF] == 0);
static_assert(RequestCountTable[0x91] == 57 && RequestCountTable[0xA5] == 9 && RequestCountTable[0x1E] == 255);
static_assert(RequestFieldLists[0x85].size() == 11 && RequestFieldLists[0xFC].empty());

[[nodiscard]] constexpr std::uint8_t RequestCount(std::uint8_t code) { return RequestCountTable[code]; }
[[nodiscard]] constexpr FieldWidthList RequestFieldList(std::uint8_t code) {
  return RequestFieldLists[code];
}
// How many fields a parameter line gives the command: those of its list, and for 0x1E the value
// after them, as wide as FieldStructure.
[[nodiscard]] constexpr std::size_t RequestFieldCount(std::uint8_t code) {
  return RequestFieldList(code).size() + (code == kWriteTableField ? 1 : 0);
}

}  // namespace mirto::codec
