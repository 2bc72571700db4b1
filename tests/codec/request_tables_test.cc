// The request tables against the codes written out in full, and against the answer tables.
#include "codec/request_tables.h"

#include "codec/answer_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace mirto::codec {
namespace {

// Every code with a request count, one by one.
const std::set<int> kCodesWithCount = {
    0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x40, 0x41, 0x42, 0x43,
    0x50, 0x51, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71, 0x80, 0x81, 0x82, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9A, 0x9B, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD,
    0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xC0, 0xC1, 0xC2,
    0xFC, 0xFD,
};

// Codes with a request count whose answers carry no fields.
const std::set<int> kEmptyAnswers = {0x03, 0x14, 0x16, 0x1C, 0x1E, 0x20, 0x21, 0x22, 0x23, 0x24, 0x27, 0x60,
                                     0x61, 0x68, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                                     0xAA, 0xAC, 0xAF, 0xB2, 0xBC};

TEST(RequestTables, ExactlyTheListedCodesHaveACount) {
  // A set drops duplicates, so a code listed twice in place of another would make it smaller than
  // 110. Adding a request code means changing the list and this number together.
  ASSERT_EQ(kCodesWithCount.size(), 110U);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<std::uint8_t>(code);
    EXPECT_EQ(RequestCount(c) != 0, kCodesWithCount.count(code) == 1) << "code " << code;
    // This holds in one direction only: without a count there are no fields, but 0x70 and 0xFC
    // have a count and no fields.
    if (RequestCount(c) == 0) {
      EXPECT_TRUE(RequestFieldList(c).empty()) << "code " << code;
    }
  }
}

// Pins the counts as literal values, because they can't be derived from the widths. For 0x85 the
// widths add up to 70, and with the code byte that is 71. But 0xA5 has a count of 9 although its
// fields end at byte 8.
TEST(RequestTables, Samples) {
  EXPECT_EQ(RequestCountTable[0x01], 6);
  EXPECT_EQ(RequestCountTable[0xB3], 5);
  EXPECT_EQ(RequestCountTable[0x91], 57);
  EXPECT_EQ(RequestCountTable[0xA5], 9);
  EXPECT_EQ(RequestCountTable[0x70], 255);
  EXPECT_EQ(RequestCountTable[0xFC], 1);
  EXPECT_EQ(RequestCountTable[0x85], 71);
  const std::vector<std::uint8_t> list85(RequestFieldLists[0x85].begin(), RequestFieldLists[0x85].end());
  EXPECT_EQ(list85, (std::vector<std::uint8_t>{4, 5, 5, 5, 5, 2, 1, 1, 1, 1, 40}));
  const std::vector<std::uint8_t> list1e(RequestFieldList(0x1E).begin(), RequestFieldList(0x1E).end());
  EXPECT_EQ(list1e, (std::vector<std::uint8_t>{4, 1, 2, 1}));
  EXPECT_TRUE(RequestFieldList(0x70).empty());
}

TEST(RequestTables, AnswerLayoutsOfRequestableCodes) {
  for (const int code : kCodesWithCount) {
    const auto c = static_cast<std::uint8_t>(code);
    // An empty field list alone doesn't mean an empty answer, since a special layout may decode
    // the fields instead.
    const bool empty = AnswerFieldList(c).empty() && !HasSpecialLayout(c);
    EXPECT_EQ(empty, kEmptyAnswers.count(code) == 1) << "code " << code;
  }
  // Runs over all 256 codes and not just the requestable ones, so a special layout added for any
  // code changes the sum.
  int special = 0;
  for (int code = 0; code < 256; ++code) special += HasSpecialLayout(static_cast<std::uint8_t>(code));
  EXPECT_EQ(special, 7);
}

}  // namespace
}  // namespace mirto::codec
