// How a text from outside appears inside a message, for every front end's refusals.
#include "shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace mirto::apps {
namespace {

struct ShownCase {
  const char* name;
  std::string text;
  std::string shown;
};

TEST(Shown, QuotesCutsAndEscapesWhatCouldReachATerminalRaw) {
  const std::string forty(40, 'a');
  const std::vector<ShownCase> cases = {
      {"plain", "0x11", "\"0x11\""},
      {"empty", "", "\"\""},
      {"terminal controls", "\x1B[2J\x07", "\"\\x1b[2J\\x07\""},
      {"DEL", "a\x7F", "\"a\\x7f\""},
      {"a quote and a backslash, which would end or bend the quoting", "a\"b\\c", "\"a\\x22b\\x5cc\""},
      {"UTF-8 as it is", "\xD0\xB6\xD0\xB6", "\"\xD0\xB6\xD0\xB6\""},
      {"a byte that is not UTF-8", "1\xFF", "\"1\\xff\""},
      {"a character cut short at the end", "1\xD0", "\"1\\xd0\""},
      {"a surrogate's bytes", "\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"an overlong form", "\xC0\xAF", "\"\\xc0\\xaf\""},
      {"40 bytes, whole", forty, "\"" + forty + "\""},
      {"41 bytes, cut", forty + "b", "\"" + forty + "\"..."},
      // The 40th and 41st bytes are one character: it is left out, not shown as two escapes.
      {"a character across the limit", std::string(39, 'a') + "\xD0\xB6", "\"" + std::string(39, 'a') + "\"..."},
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(c.text), c.shown);
  }
}

TEST(Escaped, KeepsTheMessageWholeAndEscapesOnlyWhatIsNotText) {
  EXPECT_EQ(Escaped("last read: '\"\xD0\x9F\xD1'"), "last read: '\"\xD0\x9F\\xd1'");
  EXPECT_EQ(Escaped("a\x7F\x01" "b\\"), "a\\x7f\\x01b\\");
  const std::string long_text(100, 'x');
  EXPECT_EQ(Escaped(long_text), long_text);
}

}  // namespace
}  // namespace mirto::apps
