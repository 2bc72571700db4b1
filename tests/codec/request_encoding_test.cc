// Request frames from command codes and parameter lines, byte by byte, with canaries.
#include "codec/request_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/byte_lists.h"

namespace mirto::codec {
namespace {

// Not zero, so a byte that was filled up with 0 can be told from one that was never written.
constexpr std::uint8_t kCanary = 0xAA;  // what every byte held before BuildRequest

using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::Repeat;
using testing::Text;

// One call of BuildRequest and the bytes it must leave. Byte 0 is the count, byte 1 the code, and
// the fields follow from byte 2. The length of the expected bytes is deliberately not checked
// against the count: code 0x91 has a count of 57 but writes up to byte 61.
struct RequestCase {
  const char* name;
  std::uint8_t code;
  std::string line;
  // Width of the value that a table write, 0x1E, carries after its fixed fields. The table read
  // 0x1F is given 9 here and must ignore it.
  std::uint8_t field_structure;
  Bytes expected;  // frame bytes from 0 on; every later byte must still be the canary
};

// Numbers are stored low byte first and cut to the field's width: 300 is 0x012C, so four bytes
// hold 2C 01 00 00 and one byte just 2C. Unreadable or missing numbers become 0, and texts are cut
// or filled up with zeros. For 0x1E the count is 9 plus the size: size 4 gives 13 and size 246
// exactly 255. Size 255 would give 264, so the count stays at 255 and the value is cut at the
// frame's end.
const std::vector<RequestCase>& Cases() {
  static const std::vector<RequestCase> cases = {
      {"two numbers", 0x01, "1,2", 0, B({6, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02})},
      {"empty line", 0x01, "", 0, B({6, 0x01, 0, 0, 0, 0, 0})},
      {"blanks before digits", 0x01, "  30,  7", 0, B({6, 0x01, 30, 0, 0, 0, 7})},
      {"blank after digits", 0x01, "30 ,7 ", 0, B({6, 0x01, 0, 0, 0, 0, 0})},
      {"letter after digits", 0x01, "30x,7", 0, B({6, 0x01, 0, 0, 0, 0, 7})},
      {"blank after sign, sign alone", 0x01, "- 3,+", 0, B({6, 0x01, 0, 0, 0, 0, 0})},
      {"E without digits", 0x01, "1E,1e+", 0, B({6, 0x01, 0, 0, 0, 0, 0})},
      {"signs and exponents", 0x01, "+12,1.2e1", 0, B({6, 0x01, 12, 0, 0, 0, 12})},
      {"1e3 in four bytes", 0x01, "1e3,12.0", 0, B({6, 0x01, 0xE8, 0x03, 0x00, 0x00, 12})},
      {"halves", 0x01, "2.5,1.5", 0, B({6, 0x01, 2, 0, 0, 0, 2})},
      {"half of one and a negative half", 0x01, "-2.5,0.5", 0, B({6, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0})},
      {"minus one", 0x01, "-1,-1", 0, B({6, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"300 and 256", 0x01, "300,300", 0, B({6, 0x01, 0x2C, 0x01, 0, 0, 0x2C})},
      {"256 in one byte", 0x01, "256,256", 0, B({6, 0x01, 0x00, 0x01, 0, 0, 0})},
      {"hexadecimal texts", 0x01, "0x10,$10", 0, B({6, 0x01, 0, 0, 0, 0, 0})},
      {"surplus fields", 0x01, "1,2,3,4,5", 0, B({6, 0x01, 1, 0, 0, 0, 2})},
      {"empty middle field", 0x12, "5,,abc", 0, Cat({B({26, 0x12, 5, 0, 0, 0, 0}), Text("abc"), Repeat(0, 17)})},
      {"empty text field in the middle", 0x18, "1,,7", 0, Cat({B({37, 0x18, 1, 0, 0, 0}), Repeat(0, 30), B({7, 0})})},
      {"text filled with zeros", 0x17, "1,2,abc", 0, Cat({B({46, 0x17, 1, 0, 0, 0, 2}), Text("abc"), Repeat(0, 37)})},
      {"text cut at its width", 0x17, "1,2," + std::string(45, 'x'), 0,
       Cat({B({46, 0x17, 1, 0, 0, 0, 2}), Repeat('x', 40)})},
      {"text exactly as wide", 0x17, "1,2," + std::string(40, 'y'), 0,
       Cat({B({46, 0x17, 1, 0, 0, 0, 2}), Repeat('y', 40)})},
      {"Russian text converted", 0x12, "1,2,\x8F\xE0\xA8\xA2\xA5\xE2 \xF0\xF1\xFC", 0,  // Привет Ёё№
       Cat({B({26, 0x12, 1, 0, 0, 0, 2, 0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, ' ', 0xA8, 0xB8, 0xB9}), Repeat(0, 10)})},
      {"escaped comma", 0x12, "1,2,a/,b", 0, Cat({B({26, 0x12, 1, 0, 0, 0, 2}), Text("a,b"), Repeat(0, 17)})},
      {"escaped slash", 0x12, "1,2,a//b", 0, Cat({B({26, 0x12, 1, 0, 0, 0, 2}), Text("a/b"), Repeat(0, 17)})},
      {"trailing slash dropped", 0x12, "1,2,ab/", 0, Cat({B({26, 0x12, 1, 0, 0, 0, 2}), Text("ab"), Repeat(0, 18)})},
      {"escape in a number field", 0x01, "1/2,3", 0, B({6, 0x01, 12, 0, 0, 0, 3})},
      {"escaped comma keeps the field", 0x01, "1/,2,3", 0, B({6, 0x01, 0, 0, 0, 0, 3})},
      {"table write, size 0", 0x1E, "1,2,3,4,99", 0, B({9, 0x1E, 1, 0, 0, 0, 2, 3, 0, 4})},
      {"table write, size 4", 0x1E, "1,2,3,4,-2", 4, B({13, 0x1E, 1, 0, 0, 0, 2, 3, 0, 4, 0xFE, 0xFF, 0xFF, 0xFF})},
      {"table write, size 10", 0x1E, "1,2,3,4,name", 10,
       Cat({B({19, 0x1E, 1, 0, 0, 0, 2, 3, 0, 4}), Text("name"), Repeat(0, 6)})},
      {"table write, size 8", 0x1E, "0,0,0,0,-9223372036854775808", 8,
       Cat({B({17, 0x1E}), Repeat(0, 8), B({0, 0, 0, 0, 0, 0, 0, 0x80})})},
      {"table write, size 245", 0x1E, "1,2,3,4,v", 245, Cat({B({254, 0x1E, 1, 0, 0, 0, 2, 3, 0, 4, 'v'}), Repeat(0, 244)})},
      {"table write, size 246: the count stops at 255", 0x1E, "1,2,3,4,v", 246,
       Cat({B({255, 0x1E, 1, 0, 0, 0, 2, 3, 0, 4, 'v'}), Repeat(0, 245)})},
      {"table write, size 255", 0x1E, "1,2,3,4,v", 255,
       Cat({B({255, 0x1E, 1, 0, 0, 0, 2, 3, 0, 4, 'v'}), Repeat(0, 245)})},
      {"table read", 0x1F, "1,2,3,4,5", 9, B({9, 0x1F, 1, 0, 0, 0, 2, 3, 0, 4})},
      {"count 57, bytes written up to 61", 0x91, "1,2,3,4,5,6,7,8,9,10,abc", 0,
       Cat({B({57, 0x91, 1, 0, 0, 0, 2, 3, 4, 0, 0, 0, 5, 6, 0, 0, 0, 0, 7, 8, 9, 10}), Text("abc"), Repeat(0, 37)})},
      {"count 9, byte 9 left alone", 0xA5, "1,70000", 0, B({9, 0xA5, 1, 0, 0, 0, 0x70, 0x11, 0x01, kCanary})},
      {"no fields, count 1", 0xFC, "1,2,3", 0, B({1, 0xFC})},
      {"no fields, count 255", 0x70, "1,2,3", 0, B({255, 0x70})},
      {"code without count", 0x00, "1,2", 0, B({0, 0x00})},
      {"code 0xFF", 0xFF, "", 0, B({0, 0xFF})},
      {"eight fields of one byte", 0x66, "1,2,3,4,5,6,7,8", 0, B({12, 0x66, 1, 0, 0, 0, 2, 3, 4, 5, 6, 7, 8})},
      {"three- and five-byte fields", 0x9A, "-1,1,2,-2,16777216", 0,
       B({13, 0x9A, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 0xFE, 0xFF, 0xFF, 0, 0, 0})},
      {"saturated beyond 64 bits", 0x65, "0,1e19,1e19,-1e19", 0,
       Cat({B({20, 0x65, 0, 0, 0, 0}), Repeat(0xFF, 4 + 5), Repeat(0, 6)})},
      {"saturated in eight bytes", 0x1E, "0,0,0,0,1e19", 8,
       B({17, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
  };
  return cases;
}

TEST(BuildRequest, Frames) {
  for (const RequestCase& c : Cases()) {
    link::Frame frame;
    // Refilled for every case, or bytes written by an earlier, longer request would pass for ones
    // written now.
    frame.fill(kCanary);
    BuildRequest(frame, c.code, c.line, c.field_structure);
    // Copied into a list so that a mismatch prints both byte lists in full.
    const Bytes got(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.expected.size()));
    EXPECT_EQ(got, c.expected) << c.name;
    // Looks at the rest of the frame, which the comparison above leaves out. It reports the first
    // changed byte and stops, so one overrun gives one failure and not hundreds.
    for (std::size_t i = c.expected.size(); i < frame.size(); ++i) {
      if (frame[i] != kCanary) {
        ADD_FAILURE() << c.name << ": byte " << i << " written";
        break;
      }
    }
  }
}

TEST(BuildRequest, LineOf255CharactersIsOneField) {
  link::Frame frame;
  frame.fill(kCanary);
  // Without a comma the first field takes the whole line and the second gets nothing. The number
  // is far beyond 64 bits and saturates at 0x7FFFFFFFFFFFFFFF, whose low four bytes are all 0xFF.
  BuildRequest(frame, 0x01, std::string(255, '7'), 0);
  EXPECT_EQ(frame[0], 6);
  EXPECT_EQ((Bytes(frame.begin() + 2, frame.begin() + 7)), B({0xFF, 0xFF, 0xFF, 0xFF, 0}));  // saturated, then empty
}

TEST(BuildRequest, LeavesTheLineAlone) {
  // Holds an escaped comma on purpose: "a/,b" shrinks to "a,b", which is where unescaping within
  // the caller's string would show.
  const std::string line = "1,2,a/,b";
  const std::string copy = line;
  link::Frame frame{};
  BuildRequest(frame, 0x12, line, 0);
  EXPECT_EQ(line, copy);
}

// The used count is the number of characters taken from the rest, including the slashes and the
// separating comma, so the next field starts right after them. It therefore differs from the
// field's length.
struct NextFieldCase {
  std::string rest;
  std::string field;
  std::size_t used;
};

// In "a/,b,c" the slash makes the first comma part of the text and the second one ends the field,
// so "a,b" takes 5 characters. A slash at the very end is dropped but still counted: "a/" gives
// "a" and 2.
TEST(NextField, Cases) {
  const NextFieldCase cases[] = {
      {"", "", 0},         {"abc", "abc", 3},     {"abc,def", "abc", 4}, {",x", "", 1},
      {"a/,b,c", "a,b", 5}, {"a//b", "a/b", 4},   {"ab/", "ab", 3},      {"/", "", 1},
      {"//,x", "/", 3},    {" 1 ,", " 1 ", 4},    {"/a/b", "ab", 4},     {"a/", "a", 2},
  };
  for (const NextFieldCase& c : cases) {
    const NextFieldResult r = NextField(c.rest);
    EXPECT_EQ(r.field, c.field) << '"' << c.rest << '"';
    EXPECT_EQ(r.used, c.used) << '"' << c.rest << '"';
  }
}

TEST(EncodeField, NeverWritesPastTheFrame) {
  link::Frame frame;
  frame.fill(kCanary);
  // Only 6 of the 40 bytes fit between 250 and the end, so the text is cut to "abcdef" and no
  // zeros follow.
  EncodeField(frame, 250, 40, "abcdefghij");
  EXPECT_EQ((Bytes(frame.begin() + 250, frame.end())), Text("abcdef"));
  // Four of the eight bytes fit. The 'a' and 'b' before the start must survive from the previous
  // call.
  EncodeField(frame, 252, 8, "-1");
  EXPECT_EQ((Bytes(frame.begin() + 250, frame.end())), B({'a', 'b', 0xFF, 0xFF, 0xFF, 0xFF}));
  EncodeField(frame, 256, 8, "1");  // nothing at all
  // Byte 10 has kept its canary since the fill, so a field of width 0 that wrote even one byte
  // would show here.
  EncodeField(frame, 10, 0, "1");
  EXPECT_EQ(frame[10], kCanary);
}

}  // namespace
}  // namespace mirto::codec
