/*
 * Draws the start banner on a plain 80 by 25 console whose sink appends to a string, then cuts
 * that string into lines. One test compares bytes in code page 866, where a character is one byte,
 * so a line's size is also its width in columns. The other compares the same banner as UTF-8 text,
 * where size and width differ.
 */
#include "banner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace mirto::frontend {
namespace {

// getline drops the line feed, and a final one adds no empty entry, so six ended rows give six
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BannerTest, SixFramedLinesInCodePage866) {
  std::string out;
  Console console(Rendering::Plain, Charset::Cp866, 80, 25,
                            [&](std::string_view bytes) { out += bytes; });
  ShowBanner(console);
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 6u);
  const std::string indent(13, ' ');
  EXPECT_EQ(lines[0], indent + "\xC9" + std::string(51, '\xCD') + "\xBB");
  EXPECT_EQ(lines[1], indent + "\xBA \x8C\xA8\xE0\xE2\xAE, \xA2\xA5\xE0\xE1\xA8\xEF 2.4" +  // ║ Мирто, версия 2.4
                          std::string(33, ' ') + "\xBA");
  EXPECT_EQ(lines[5], indent + "\xC8" + std::string(51, '\xCD') + "\xBC");
  // 13 blanks, a bar, 51 inner columns and a bar make 66; the size is asserted first because index
  // 14 is read after it.
  for (std::size_t i = 1; i <= 4; ++i) {
    ASSERT_EQ(lines[i].size(), 66u) << i;
    EXPECT_EQ(lines[i].substr(0, 14), indent + "\xBA") << i;
    EXPECT_EQ(lines[i][14], ' ') << i;
    EXPECT_EQ(lines[i].back(), '\xBA') << i;
  }
  EXPECT_EQ(lines[0].size(), 66u);
  EXPECT_EQ(lines[5].size(), 66u);
  // The maker is plainly made up.
  EXPECT_NE(lines[3].find("(555) 555-01"), std::string::npos);
  EXPECT_NE(lines[4].find("www.example.com"), std::string::npos);
  EXPECT_NE(lines[4].find("@example.com"), std::string::npos);
  // Six line ends lead from row 1 to column 1 of row 7.
  EXPECT_EQ(console.Cursor(), (CursorPosition{1, 7}));
}

TEST(BannerTest, ShowsAsUtf8Text) {
  std::string out;
  Console console(Rendering::Plain, Charset::Utf8, 80, 25,
                            [&](std::string_view bytes) { out += bytes; });
  ShowBanner(console);
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 6u);
  std::string top = "             ╔";
  for (int i = 0; i < 51; ++i) top += "═";
  top += "╗";
  EXPECT_EQ(lines[0], top);
  EXPECT_EQ(lines[1], "             ║ Мирто, версия 2.4                                 ║");
}

}  // namespace
}  // namespace mirto::frontend
