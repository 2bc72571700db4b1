// The number rule of request fields: exact decimal reading and rounding, halves to even.
#include "codec/number_field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace mirto::codec {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct NumberCase {
  const char* text;
  std::int64_t value;
};

const NumberCase kCases[] = {
    {"", 0}, {"0", 0}, {"1", 1}, {"+12", 12}, {"12.0", 12}, {"1.2e1", 12}, {"1.2E+1", 12}, {"1e3", 1000},
    {"-1", -1}, {"-0", 0}, {"007", 7}, {"  42", 42}, {"120e-1", 12},
    // halves go to the even neighbour, everything else to the nearest
    {"0.5", 0}, {"1.5", 2}, {"2.5", 2}, {"3.5", 4}, {"-2.5", -2}, {"-3.5", -4}, {"-0.5", 0}, {"0.51", 1},
    {"0.49999999999999999999", 0}, {"2.50000000000000000001", 3}, {"2.49999999999999999999", 2},
    {"25e-1", 2}, {"35E-1", 4}, {"0.05", 0}, {"5e-1", 0}, {"15e-1", 2}, {"1.4999", 1},
    {"0.000000000000000000000000000000000000000000000000000000000000000000000000000001e78", 1},
    {"1000000000000000000000000000000e-30", 1},
    // the whole signed 64-bit range, exact
    {"9223372036854775807", kMax}, {"-9223372036854775808", kMin}, {"9223372036854775806.5", 9223372036854775806},
    {"9223372036854775805.5", 9223372036854775806}, {"-9223372036854775807.5", kMin},
    {"922337203685477580.7e1", kMax}, {"123456789012345678", 123456789012345678},
    // beyond it: saturated
    {"9223372036854775808", kMax}, {"9223372036854775807.5", kMax}, {"-9223372036854775809", kMin},
    {"1e19", kMax}, {"-1e19", kMin}, {"99999999999999999999", kMax}, {"18446744073709551617", kMax},
    {"1e999999999999999999999999999", kMax}, {"-1e999999999999999999999999999", kMin},
    {"1e-999999999999999999999999999", 0}, {"0e999999999999999999999", 0},
    // unreadable: 0
    {"12 ", 0}, {"12a", 0}, {"- 1", 0}, {"-", 0}, {"+", 0}, {"1e", 0}, {"1e+", 0}, {"e3", 0}, {".5", 0},
    {"12.", 0}, {"1.2.3", 0}, {"0x10", 0}, {"$10", 0}, {"1,5", 0}, {"\t1", 0}, {"--1", 0}, {"1e3.5", 0},
    {" ", 0}, {"abc", 0},
};

TEST(NumberField, Cases) {
  for (const NumberCase& c : kCases) EXPECT_EQ(ReadNumberField(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberField, LongTextsStayExact) {
  // 200 zeros before a digit and a huge fraction: still exact, still fast.
  const std::string zeros(200, '0');
  EXPECT_EQ(ReadNumberField(zeros + "7"), 7);
  EXPECT_EQ(ReadNumberField("3." + zeros + "1"), 3);
  EXPECT_EQ(ReadNumberField("2.5" + zeros), 2);
  EXPECT_EQ(ReadNumberField("2.5" + zeros + "1"), 3);
  EXPECT_EQ(ReadNumberField("1" + zeros + "e-200"), 1);
  EXPECT_EQ(ReadNumberField("1" + zeros), kMax);
}

}  // namespace
}  // namespace mirto::codec
