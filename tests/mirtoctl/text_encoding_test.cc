// UTF-8 checks and the code page 866 edge of mirtoctl.
#include "text_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirto::ctl {
namespace {

TEST(InvalidUtf8At, FindsTheFirstByteThatIsNotWellFormed) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"Привет, №5 ё €", std::nullopt},
      {"\xF0\x9F\x98\x80", std::nullopt},        // U+1F600, four bytes
      {"a\xFF", 1},                               // never in UTF-8
      {"ab\x80", 2},                              // a continuation byte alone
      {"\xD0", 0},                                // cut at the end
      {"\xD0" "a", 0},                            // cut by an ASCII byte
      {"\xC0\x80", 0},                            // overlong NUL
      {"\xE0\x80\xAF", 0},                        // overlong "/"
      {"\xED\xA0\x80", 0},                        // a surrogate
      {"\xF4\x90\x80\x80", 0},                    // above U+10FFFF
      {"ok\xE2\x82", 2},                          // a three-byte character cut
  };
  for (const auto& [text, at] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(InvalidUtf8At(text), at);
  }
}

TEST(CodePage866, EveryByteGoesToUtf8AndBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string utf8 = Cp866ToUtf8(all);
  EXPECT_EQ(InvalidUtf8At(utf8), std::nullopt);
  EXPECT_EQ(Utf8ToCp866(utf8), all);
  EXPECT_EQ(Cp866ToUtf8("\x8F\xE0\xA8\xA2\xA5\xE2 \xF0\xF1\xFC"), "Привет Ёё№");
}

TEST(CodePage866, ACharacterItLacksBecomesAQuestionMark) {
  EXPECT_EQ(Utf8ToCp866("A€B"), "A?B");
  EXPECT_EQ(Utf8ToCp866("\xFF"), "?");
  EXPECT_EQ(FromUtf8("€", TextEncoding::Utf8), "€");
  EXPECT_EQ(ToUtf8("\x80", TextEncoding::Cp866), "А");
  EXPECT_EQ(ToUtf8("\x80", TextEncoding::Utf8), "\x80");
}

}  // namespace
}  // namespace mirto::ctl
