// Answer lines from answer frames, field by field and layout by layout. Every frame first holds a
// non-zero pattern in place of the request, so a read past the answer's count N shows up.
#include "codec/answer_decoding.h"

#include "codec/request_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/byte_lists.h"

namespace mirto::codec {
namespace {

using namespace std::string_literals;

using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::Repeat;
using testing::Text;
// Joins n copies of s, which keeps long expected lines countable: Times(",1", 32) stands for 32
// fields that each print as 1. With n of 0 the result is empty.
std::string Times(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Digits '1' to '9' over and over: what a request left behind, never 0 and never 0xFF.
link::Frame PatternFrame() {
  link::Frame frame;
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>('1' + i % 9);
  return frame;
}

// Lays the answer over the pattern from byte 0 on, so bytes after the answer keep their digits. A
// decoder that reads past N then prints a digit's value where a 0 or an empty text is expected.
// The loop has no bound of its own, so an answer may hold at most the frame's 256 bytes.
link::Frame AnswerFrame(const Bytes& answer) {
  link::Frame frame = PatternFrame();
  for (std::size_t i = 0; i < answer.size(); ++i) frame[i] = answer[i];
  return frame;
}

// One answer and what FormatAnswer must make of it, both the returned line and the size it keeps
// for the table layouts. The answer starts with its own count N, so it has N + 1 bytes.
struct AnswerCase {
  const char* name;
  Bytes answer;  // frame bytes 0..N
  std::string line;
  // Cases that leave out both values still check something: 7 goes in and 7 must come out. Layout
  // 0x1F takes the width of its field from this value, while in these cases only layout 0x2E
  // changes it.
  std::uint8_t field_structure_before = 7;
  std::uint8_t field_structure_after = 7;
};

// To read a case, take the count, the command code and the error code, then the fields from byte 3
// on. The first two values of the line are hexadecimal, the numbers after them decimal with the
// low byte first. In "two bytes" the field 0x01, 0x02 is 0x0201, which prints as 513. A comma
// inside a text comes out as "/,", so it can't be taken for a separator. Expected texts are in
// code page 866, though the frame holds Windows-1251.
const std::vector<AnswerCase>& Cases() {
  static const std::vector<AnswerCase> cases = {
      {"N of 2", B({2, 0x01, 0x00}), "01,00"},
      {"N of 2 with an error code", B({2, 0x80, 0x6F}), "80,6F"},
      {"two bytes", B({4, 0x01, 0x00, 0x01, 0x02}), "01,00,513"},
      {"error code, full layout", B({4, 0x01, 0x37, 0xFF, 0xFF}), "01,37,65535"},
      {"one-byte numbers", B({4, 0x15, 0x00, 0xFF, 0x00}), "15,00,255,0"},
      {"six bytes", Cat({B({9, 0x1A, 0x00, 0x01}), Repeat(0xFF, 6)}), "1A,00,1,281474976710655"},
      {"four to one bytes", B({22, 0x69, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x34, 0x12, 0x09, 0x00, 0xFF}),
       "69,00,4294967295,4294967296,1,4660,9,0,255"},
      {"three- and five-byte numbers", Cat({B({30, 0x9F, 0x00, 1, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 3, 0, 0, 4, 5, 6})}),
       "9F,00,1,1,2,1099511627775,4294967296,16777215,3,4,5,6"},
      {"empty list, N of 3", B({3, 0x14, 0x00, 0x05}), "14,00"},
      {"code without any layout", B({6, 0xEE, 0x00, 1, 2, 3, 4}), "EE,00"},
      {"34 fields", Cat({B({37, 0x02, 0x00, 9, 0x10, 0x27}), Repeat(1, 32)}), "02,00,9,10000" + Times(",1", 32)},
      {"text with an escaped comma", Cat({B({45, 0x2D, 0x00}), Text("A,B"), B({0, 'x', 'y'}), Repeat(0, 34), B({0x01, 0x01, 0x02})}),
       "2D,00,A/,B,257,2"},
      {"text in Windows-1251", Cat({B({45, 0x2D, 0x00, 0xCF, 0xF0, 0xE8, 0xA8, 0xB9, '/'}), Repeat(0, 34), B({0, 0, 0})}),
       "2D,00,\x8F\xE0\xA8\xF0\xFC/,0,0"},  // При Ё № /
      {"text field first byte 0", Cat({B({18, 0xB4, 0x00}), Repeat(0, 16)}), "B4,00,"},
      {"18-byte text without a zero", Cat({B({20, 0xB1, 0x00}), Text("abcdefghijklmnopqr")}), "B1,00,abcdefghijklmnopqr"},
      {"18-byte text in a longer answer", Cat({B({22, 0xB1, 0x00}), Text("abcdefghijklmnopqrZZ")}), "B1,00,abcdefghijklmnopqr"},
      // Layout 0x11: character pairs are bytes as they are, with no escaping.
      {"layout 0x11", Cat({B({46, 0x11, 0x00, 5, 'A', '1', 0x34, 0x12, 1, 2, 3, 4, 0x00, 0x01, 0xFF, 0xFF, 7, 8, 9, ',', '/',
                               0x10, 0x00, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
                               0x02, 0x00, 0xFE, 0x00, 0x78, 0x56, 0x34, 0x12})}),
       "11,00,5,A.1,4660,1,2,3,4,256,65535,7,8,9,,./,16,10,11,12,13,14,15,16,17,18,19,,1,2,254,0,305419896"},
      {"layout 0x11, last field empty", Cat({B({46, 0x11, 0x00}), Repeat(0, 30), B({1, 0, 0, 0}), Repeat(0, 6), Repeat(0xFF, 4)}),
       "11,00,0,\0.\0,0,0,0,0,0,0,0,0,0,0,\0.\0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,"s},
      // CR, LF and Ctrl-Z would break the one line per answer: blanks in texts and character pairs.
      {"text with line breakers", Cat({B({20, 0xB1, 0x00}), Text("AB\r\nCD\x1A" "EF\x1B\t"), Repeat(0, 7)}),
       "B1,00,AB  CD EF\x1B\t"},
      {"layout 0x11, line breakers in the pairs", Cat({B({46, 0x11, 0x00, 5, '\r', '\n'}), Repeat(0, 13), B({0x1A, '\t'}),
                                                     Repeat(0, 26)}),
       "11,00,5, . ,0,0,0,0,0,0,0,0,0,0, .\t,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},
      {"layout 0x1D", Cat({B({7, 0x1D, 0x00}), Repeat(0xFF, 5)}), "1D,00,"},
      {"layout 0x1D with a value", B({7, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), "1D,00,4294967296"},
      {"layout 0x1D cut short", B({4, 0x1D, 0x00, 0xFF, 0xFF}), "1D,00,65535"},
      {"layout 0x62", Cat({B({29, 0x62, 0x00, 7}), Repeat(0xFF, 8), Repeat(0xFF, 6), B({1, 0, 0, 0, 0, 0}), Repeat(0, 6)}),
       "62,00,7,-1,,1,0"},
      {"layout 0x62, big negative", Cat({B({29, 0x62, 0x00, 0, 0x00, 0x00, 0x9C, 0x58, 0x4C, 0x49, 0x1F, 0xF2}),
                                         Repeat(0xFF, 18)}),
       "62,00,0,-1000000000000000000,,,"},
      // Layout 0x2E: the size byte S becomes FieldStructure.
      {"layout 0x2E, size 0", Cat({B({44, 0x2E, 0x00}), Text("Name"), Repeat(0, 36), B({1, 0})}), "2E,00,Name,1,0,0,0", 7, 0},
      {"layout 0x2E, size 4", Cat({B({52, 0x2E, 0x00}), Text("Name"), Repeat(0, 36), B({1, 4, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})}),
       "2E,00,Name,1,4,1,4294967295", 0, 4},
      {"layout 0x2E, size 20", Cat({B({84, 0x2E, 0x01}), Text("Name"), Repeat(0, 36), B({2, 20}), Text("min"), Repeat(0, 17),
                                    Text("max,"), Repeat(0, 16)}),
       "2E,01,Name,2,20,min,max/,", 0, 20},
      {"layout 0x2E, N of 2 keeps the size", B({2, 0x2E, 0x00}), "2E,00", 7, 7},
      {"layout 0x2E cut short: size byte past N", B({3, 0x2E, 0x05, 'Z'}), "2E,05,Z,0,0,0,0", 7, 0},
      {"layout 0x2E, size 255 past N", Cat({B({44, 0x2E, 0x00}), Repeat(0, 40), B({1, 255})}), "2E,00,,1,255,,", 7, 255},
      {"layout 0x2E, size 255 to the frame's end", Cat({B({255, 0x2E, 0x00}), Repeat(0, 40), B({1, 255}), Repeat('q', 211)}),
       "2E,00,,1,255," + std::string(211, 'q') + ",", 7, 255},
      {"layout 0x1F, size 0", B({3, 0x1F, 0x00, 9}), "1F,00,0", 0, 0},
      {"layout 0x1F, size 4", B({6, 0x1F, 0x00, 0x01, 0x01, 0x00, 0x00}), "1F,00,257", 4, 4},
      {"layout 0x1F, size 10", Cat({B({12, 0x1F, 0x00}), Text("0123456789")}), "1F,00,0123456789", 10, 10},
      {"layout 0x1F, size past N", B({3, 0x1F, 0x00, 'a'}), "1F,00,a", 200, 200},
      {"layout 0xB3, N of 4", B({4, 0xB3, 0x00, 0x01, 0x02}), "B3,00,513"},
      {"layout 0xB3, N of 11", Cat({B({11, 0xB3, 0x00}), Text("abcdefghi")}), "B3,00,abcdefghi"},
      {"layout 0xB3, N of 3", B({3, 0xB3, 0x00, 0x2A}), "B3,00,42"},
      {"layout 0xFC, N of 20", Cat({B({20, 0xFC, 0x00, 1, 2, 3, 4, 5, 6}), Text("Version 1,0.")}),
       "FC,00,1,2,3,4,5,6,Version 1/,0."},
      {"layout 0xFC, N of 16", B({16, 0xFC, 0x00, 1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "FC,00,1,2,3,4,5,6,-1"},
      {"layout 0xFC, N of 8", B({8, 0xFC, 0x00, 1, 2, 3, 4, 5, 6}), "FC,00,1,2,3,4,5,6,0"},
      {"layout 0xFC, N of 5", B({5, 0xFC, 0x00, 1, 2, 3}), "FC,00,1,2,3,0,0,0,0"},
      // The 255-character cut.
      {"line cut at 255", Cat({B({255, 0xB3, 0x00}), Repeat('a', 253)}), "B3,00," + std::string(249, 'a')},
      {"line of commas cut at 255", Cat({B({255, 0xB3, 0x00}), Repeat(',', 253)}), "B3,00," + Times("/,", 124) + "/"},
      {"cut inside a layout still sets the size", Cat({B({255, 0x2E, 0x00}), Repeat(',', 40), B({1, 255}), Repeat(',', 211)}),
       "2E,00," + Times("/,", 40) + ",1,255," + Times("/,", 81), 7, 255},
      // Answers shorter than their layout: bytes past N read as 0.
      {"short answer", B({4, 0x69, 0x00, 0x05, 0x00}), "69,00,5,0,0,0,0,0,0"},
      {"N of 1", B({1, 0x01}), "01,00"},
      {"N of 0", B({0}), "00,00"},
  };
  return cases;
}

TEST(FormatAnswer, Lines) {
  for (const AnswerCase& c : Cases()) {
    const link::Frame frame = AnswerFrame(c.answer);
    // Stops the whole test when a case's first byte disagrees with its length, since a wrong N
    // would test another answer than the one written down. Each case needs at least the count
    // byte, because it is read here.
    ASSERT_EQ(c.answer.size(), std::size_t{c.answer[0]} + 1) << c.name << ": the fixture's own count";
    // FormatAnswer takes this by reference and may change it, so it gets a fresh copy and no case
    // depends on the one before.
    std::uint8_t field_structure = c.field_structure_before;
    const std::string line = FormatAnswer(frame, field_structure);
    EXPECT_EQ(line, c.line) << c.name;
    // Holds for every case, but the cut cases reach it exactly: "B3,00," is 6 characters, and 249
    // more make 255. With commas the cut falls inside an escape pair: 124 pairs and a lone slash
    // also make 249.
    EXPECT_LE(line.size(), 255U) << c.name;
    EXPECT_EQ(field_structure, c.field_structure_after) << c.name;
  }
}

// Uses the same frame for request and answer, as opposed to the digit pattern of the other cases.
// The second request overwrites the start of the first, and both put the password into bytes 2 to
// 5.
TEST(FormatAnswer, NoByteOfTheRequestShowsUp) {
  // The caller's password 0x12345678 and a long text fill the request; the answer is 4 bytes.
  link::Frame frame = PatternFrame();
  BuildRequest(frame, 0x69, "305419896,9,1099511627775,281474976710655,65535,255,255,255", 0);
  BuildRequest(frame, 0x85, "305419896,1,2,3,4,5,6,7,8,9,Long text, with a comma", 0);
  const Bytes answer = B({4, 0x69, 0x00, 0x05, 0x00});
  // Only bytes 0 to 4 are replaced, so byte 5 still holds 0x12 from the password and byte 6 the 1
  // of the next request field. The first answer field covers bytes 3 to 6. Without the check
  // against N it would read 0x01120005 and print 17956869 in place of 5.
  for (std::size_t i = 0; i < answer.size(); ++i) frame[i] = answer[i];
  std::uint8_t field_structure = 0;
  EXPECT_EQ(FormatAnswer(frame, field_structure), "69,00,5,0,0,0,0,0,0");
  // Shrinking N alone hides bytes 3 and 4, though they still hold the answer. With N of 2 there is
  // no room for fields, so the line ends after the error code instead of listing zeros.
  frame[0] = 2;
  EXPECT_EQ(FormatAnswer(frame, field_structure), "69,00");
  // Now even the command code lies past N. Byte 1 still holds 0x69, but it must read as 0, which
  // also means that the layout of 0x69 is not used.
  frame[0] = 0;
  EXPECT_EQ(FormatAnswer(frame, field_structure), "00,00");
}

// A field's raw bytes and its printed form. The width decides the kind: in these cases 0 to 8
// gives a number, and 9 or more a text that ends at its first zero byte or at the full width.
struct FieldCase {
  Bytes bytes;  // from frame byte 3 on
  std::size_t width;
  std::string text;
};

TEST(DecodeField, NumbersAndTexts) {
  // Seven bytes of 0xFF are a large positive number, but eight are -1, because only the eight-byte
  // width is signed. Eight-byte values are also rounded to 18 significant digits, with halves
  // going away from zero: 1234567890123456785 becomes 1234567890123456790, and its negative
  // mirrors it. So 999999999999999999, with 18 digits, stays exact, while both ends of the 64-bit
  // range end in 810.
  const FieldCase cases[] = {
      {B({0x55}), 0, "0"},
      {B({0xFF}), 1, "255"},
      {B({0x01, 0x02}), 2, "513"},
      {Repeat(0xFF, 3), 3, "16777215"},
      {Repeat(0xFF, 7), 7, "72057594037927935"},
      {Repeat(0xFF, 8), 8, "-1"},
      {Repeat(0x00, 8), 8, "0"},
      {B({0xFF, 0xFF, 0x63, 0xA7, 0xB3, 0xB6, 0xE0, 0x0D}), 8, "999999999999999999"},
      {B({0x00, 0x00, 0x64, 0xA7, 0xB3, 0xB6, 0xE0, 0x0D}), 8, "1000000000000000000"},
      {B({0xFB, 0xFF, 0xC7, 0x4E, 0x67, 0x6D, 0xC1, 0x1B}), 8, "2000000000000000000"},   // 1999999999999999995
      {B({0xFA, 0xFF, 0xC7, 0x4E, 0x67, 0x6D, 0xC1, 0x1B}), 8, "1999999999999999990"},   // ...994
      {B({0x11, 0x81, 0xE9, 0x7D, 0xF4, 0x10, 0x22, 0x11}), 8, "1234567890123456790"},   // ...785
      {B({0xEF, 0x7E, 0x16, 0x82, 0x0B, 0xEF, 0xDD, 0xEE}), 8, "-1234567890123456790"},  // -...785
      {B({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}), 8, "-9223372036854775810"},  // INT64_MIN
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), 8, "9223372036854775810"},   // INT64_MAX
      {Cat({Text("A,B"), B({0}), Text("CD")}), 9, "A/,B"},
      {Text("123456789"), 9, "123456789"},
      {Cat({B({0xC0, 0xFF, 0xB8}), B({0})}), 16, "\x80\xEF\xF1"},  // А я ё
  };
  for (const FieldCase& c : cases) {
    link::Frame frame = AnswerFrame(Cat({B({255, 0x01, 0x00}), c.bytes}));
    // Where a case gives fewer bytes than its width, as the 16-byte text does, the canary lands
    // inside the field but behind the terminating zero. The text must then stop at the zero and
    // not show the '1'.
    frame[3 + c.bytes.size()] = 0x31;  // a canary right after the field, inside N
    EXPECT_EQ(DecodeField(frame, 3, c.width), c.text) << "width " << c.width;
  }
}

// N of 255 rules nothing out here, so the end of the frame is the only limit left. Index 255 is
// the last byte.
TEST(DecodeField, StaysInsideTheFrame) {
  link::Frame frame;
  frame.fill('w');
  frame[0] = 255;
  EXPECT_EQ(DecodeField(frame, 250, 255), "wwwwww");
  EXPECT_EQ(DecodeField(frame, 252, 8), "2004318071");  // 0x77777777: four bytes, then none
  // One byte is left, 0x77 or 119; the other seven count as 0.
  EXPECT_EQ(DecodeField(frame, 255, 8), "119");
  EXPECT_EQ(DecodeField(frame, 256, 255), "");
  // A start beyond the frame gives each kind its empty value: no characters for a text, as in the
  // check above, and 0 for a number, however far out the start is.
  EXPECT_EQ(DecodeField(frame, 100000, 8), "0");
  // Bytes 3 to 255 are 253 characters. No zero byte ends the text, so the end of the frame has to.
  EXPECT_EQ(DecodeField(frame, 3, 255), std::string(253, 'w'));
}

}  // namespace
}  // namespace mirto::codec
