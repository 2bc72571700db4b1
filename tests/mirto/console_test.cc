// The screen model and its two renderings, against a string sink.
#include "console.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/cp866_utf8.h"
#include "error_stop.h"
#include "io_error_stop.h"
#include "screen.h"

namespace mirto::frontend {
namespace {

// Collects what the console sends to its sink. The sink holds the address of this object, so the
// object must not be copied or moved while the console is used. The string is declared first so
// that it exists before the console and outlives it.
struct CapturedConsole {
  explicit CapturedConsole(Rendering rendering, Charset charset = Charset::Cp866, int columns = 80, int rows = 25)
      : console(rendering, charset, columns, rows, [this](std::string_view bytes) { out += bytes; }) {}
  std::string out;
  Console console;
};

// Columns and rows count from 1, column first. The cursor stands on the next free column, so three
// characters leave it at 4.
TEST(ScreenTest, LineEndGoesToColumnOneOfTheNextRow) {
  Screen screen(80, 25);
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 1}));
  for (char c : std::string("abc")) EXPECT_FALSE(screen.Put(c));
  EXPECT_EQ(screen.cursor(), (CursorPosition{4, 1}));
  screen.LineEnd();
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 2}));
  EXPECT_EQ(screen.Row(1), "abc");
  EXPECT_EQ(screen.Row(2), "");
}

TEST(ScreenTest, LineEndOnTheLastRowScrollsUp) {
  // Three rows and three line ends: the cursor stays on the last row while the text moves up
  // beneath it.
  Screen screen(10, 3);
  for (char c : std::string("123")) {
    (void)screen.Put(c);
    screen.LineEnd();
  }
  // Rows "1", "2", "3" were written; the third line end pushed "1" off the top.
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 3}));
  EXPECT_EQ(screen.Row(1), "2");
  EXPECT_EQ(screen.Row(2), "3");
  EXPECT_EQ(screen.Row(3), "");
}

// Moving the cursor changes no text. X replaces only the third column, and Y in column 10 puts
// nine blanks before it in a row that was empty.
TEST(ScreenTest, OverwriteKeepsTheRestOfTheRowAndBlanksFillTheGaps) {
  Screen screen(80, 25);
  for (char c : std::string("abcdef")) (void)screen.Put(c);
  screen.MoveCursor({3, 1});
  (void)screen.Put('X');
  screen.MoveCursor({10, 2});
  (void)screen.Put('Y');
  EXPECT_EQ(screen.Row(1), "abXdef");
  EXPECT_EQ(screen.Row(2), "         Y");
  EXPECT_EQ(screen.cursor(), (CursorPosition{11, 2}));
}

// Each coordinate is limited on its own, so column 0 becomes 1 while row 99 becomes 25. Clearing
// also takes away the row's changed mark, not just its text.
TEST(ScreenTest, MoveOutsideTheScreenStopsAtItsEdgeAndClearEmptiesIt) {
  Screen screen(80, 25);
  screen.MoveCursor({0, 99});
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 25}));
  screen.MoveCursor({81, 0});
  EXPECT_EQ(screen.cursor(), (CursorPosition{80, 1}));
  (void)screen.Put('z');
  screen.Clear();
  EXPECT_EQ(screen.cursor(), (CursorPosition{1, 1}));
  EXPECT_EQ(screen.Row(1), "");
  EXPECT_FALSE(screen.Changed(1));
}

// The screen does not wrap by itself: after the last column the cursor stays there, and the true
// result tells the caller to end the row.
TEST(ScreenTest, PutOnTheLastColumnReportsAFullRow) {
  Screen screen(3, 2);
  EXPECT_FALSE(screen.Put('a'));
  EXPECT_FALSE(screen.Put('b'));
  EXPECT_TRUE(screen.Put('c'));
  EXPECT_EQ(screen.cursor(), (CursorPosition{3, 1}));
}

// Plain rendering holds a row back until it is left, since text already sent to a file or pipe
// could not be overwritten.
TEST(PlainConsoleTest, PrintsARowWhenALineEndLeavesIt) {
  CapturedConsole c(Rendering::Plain);
  c.console.Clear();
  c.console.Write("first");
  EXPECT_EQ(c.out, "");  // nothing before the line end
  c.console.LineEnd();
  EXPECT_EQ(c.out, "first\n");
  c.console.LineEnd();  // an empty row is an empty line
  EXPECT_EQ(c.out, "first\n\n");
}

TEST(PlainConsoleTest, OverwrittenTextShowsOnlyItsLastState) {
  CapturedConsole c(Rendering::Plain);
  c.console.Write("Head: ");
  CursorPosition at = c.console.Cursor();
  c.console.Write("one 1");
  c.console.MoveCursor(at);
  c.console.Write("two 2");
  c.console.MoveCursor(at);
  // The cursor is back at column 7 here, yet the whole row is printed: a line end does not cut the
  // text at the cursor.
  c.console.LineEnd();
  EXPECT_EQ(c.out, "Head: two 2\n");
}

// A flush ends the unfinished row with a line feed of its own. A repeated flush adds nothing,
// because the row has not been written to since.
TEST(PlainConsoleTest, FlushPrintsTheCursorRowOnlyWhenWrittenSince) {
  CapturedConsole c(Rendering::Plain);
  c.console.Write("done");
  c.console.LineEnd();
  c.console.Flush();
  EXPECT_EQ(c.out, "done\n");
  c.console.Write("half");
  c.console.Flush();
  EXPECT_EQ(c.out, "done\nhalf\n");
  c.console.Flush();  // twice is once
  EXPECT_EQ(c.out, "done\nhalf\n");
}

TEST(PlainConsoleTest, ClearPrintsNothingAndGapsBecomeBlanks) {
  CapturedConsole c(Rendering::Plain);
  c.console.Clear();
  c.console.MoveCursor({4, 1});
  c.console.Write("x");
  c.console.LineEnd();
  EXPECT_EQ(c.out, "   x\n");
}

// With four columns, "abcd" fills row 1 and is printed as a line; "ef" goes to row 2 and leaves
// the cursor in column 3.
TEST(PlainConsoleTest, ATextReachingTheRightEdgeGoesOnInTheNextRow) {
  CapturedConsole c(Rendering::Plain, Charset::Cp866, 4, 25);
  c.console.Write("abcdef");
  EXPECT_EQ(c.out, "abcd\n");
  EXPECT_EQ(c.console.Cursor(), (CursorPosition{3, 2}));
  c.console.Flush();
  EXPECT_EQ(c.out, "abcd\nef\n");
}

// Two rows hold four lines in turn. A row is printed when a line end leaves it and not again when
// it scrolls, so "b" appears once although it moves from row 2 to row 1.
TEST(PlainConsoleTest, ScrollingOnTheLastRowPrintsEveryRowOnce) {
  CapturedConsole c(Rendering::Plain, Charset::Cp866, 80, 2);
  for (const char* text : {"a", "b", "c", "d"}) {
    c.console.Write(text);
    c.console.LineEnd();
  }
  EXPECT_EQ(c.out, "a\nb\nc\nd\n");
  EXPECT_EQ(c.console.Cursor(), (CursorPosition{1, 2}));
  EXPECT_EQ(c.console.screen().Row(1), "d");
}

TEST(TerminalConsoleTest, UsesAnsiSequencesToClearAndMove) {
  CapturedConsole c(Rendering::Terminal);
  c.console.Clear();
  c.console.Write("Head: ");
  c.console.MoveCursor({7, 1});
  c.console.Write("ab");
  c.console.MoveCursor({19, 3});
  c.console.LineEnd();
  // The escape sequence takes the row first, while CursorPosition has the column first: {19, 3}
  // becomes 3;19. Text goes out at once here, without waiting for a line end.
  EXPECT_EQ(c.out, "\x1b[H\x1b[2JHead: \x1b[1;7Hab\x1b[3;19H\r\n");
  EXPECT_EQ(c.console.Cursor(), (CursorPosition{1, 4}));
}

// The console sends the line end after the fourth column itself, so the result does not depend on
// how the terminal wraps. Flush ends the row only if it was written to, as in plain rendering.
TEST(TerminalConsoleTest, EndsAFullRowItselfAndFlushEndsAWrittenRow) {
  CapturedConsole c(Rendering::Terminal, Charset::Cp866, 4, 25);
  c.console.Write("abcdef");
  EXPECT_EQ(c.out, "abcd\r\nef");
  c.console.Flush();
  EXPECT_EQ(c.out, "abcd\r\nef\r\n");
  c.console.Flush();
  EXPECT_EQ(c.out, "abcd\r\nef\r\n");
}

TEST(ConsoleCharsetTest, Cp866BytesBecomeUtf8) {
  CapturedConsole c(Rendering::Plain, Charset::Utf8);
  c.console.Write("\x8F\xAE\xA8\xE1\xAA \xC9\xCD\xBB \xF0\xF1 \xFC \xBA");  // Поиск ╔═╗ Ёё № ║
  c.console.LineEnd();
  EXPECT_EQ(c.out, "Поиск ╔═╗ Ёё № ║\n");
}

TEST(ConsoleCharsetTest, Cp866LocaleGetsTheBytesAsTheyAre) {
  CapturedConsole c(Rendering::Plain, Charset::Cp866);
  c.console.Write("\x8F\xAE");  // По
  c.console.LineEnd();
  EXPECT_EQ(c.out, "\x8F\xAE\n");
}

// The sequences are plain ASCII and must arrive unchanged, while the one letter byte becomes two.
TEST(ConsoleCharsetTest, EscapeSequencesPassTheConversion) {
  CapturedConsole c(Rendering::Terminal, Charset::Utf8);
  c.console.Clear();
  c.console.MoveCursor({2, 3});
  c.console.Write("\xA0");  // а
  EXPECT_EQ(c.out, "\x1b[H\x1b[2J\x1b[3;2H" "а");
}

// Both names of code page 866 are matched without regard to case, and other codesets get UTF-8.
// That includes ANSI_X3.4-1968, which glibc reports for the C locale.
TEST(ConsoleCharsetTest, CodesetNames) {
  struct Case {
    const char* codeset;
    Charset expected;
  };
  for (const Case& test : {Case{"CP866", Charset::Cp866}, Case{"IBM866", Charset::Cp866}, Case{"ibm866", Charset::Cp866},
                           Case{"cp866", Charset::Cp866}, Case{"UTF-8", Charset::Utf8},
                           Case{"ANSI_X3.4-1968", Charset::Utf8}, Case{"KOI8-R", Charset::Utf8}, Case{"", Charset::Utf8}}) {
    EXPECT_EQ(CharsetOfCodeset(test.codeset), test.expected) << test.codeset;
  }
}

TEST(Cp866ToUtf8Test, WholeUpperHalfIsValidUtf8OfTheRightLength) {
  std::string all;
  // The string includes the zero byte, so the conversion must go by length and not stop at a
  // terminator.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string utf8 = platform::Cp866ToUtf8(all);
  // ASCII passes; letters take two bytes, box drawing and shades three.
  EXPECT_EQ(utf8.substr(0, 128), all.substr(0, 128));
  // 128 ASCII bytes stay single, 76 characters take two bytes and 52 take three: 128 + 152 + 156 =
  // 436.
  EXPECT_EQ(utf8.size(), 436u);
  EXPECT_EQ(platform::Cp866ToUtf8("\x80\xAF\xE0\xEF"), "Апря");
  EXPECT_EQ(platform::Cp866ToUtf8("\xB0\xDB\xFF"), "░█\u00A0");
  EXPECT_EQ(platform::Cp866ToUtf8("\xF8\xF9\xFA\xFB\xFD\xFE"), "°∙·√¤■");
}

// A death test matches only what its child writes to standard error. A direct write leaves nothing
// in a buffer when the process exits.
void WriteToStandardError(std::string_view bytes) {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
}

// The console is registered and its row has no line end yet, so the row can appear only if the
// stop flushes it. The pattern covers all of standard error; the stop's own message goes to
// standard output.
TEST(ConsoleDeathTest, TheErrorStopShowsTheUnfinishedRowFirst) {
  EXPECT_EXIT(
      {
        Console console(Rendering::Plain, Charset::Utf8, 80, 25, WriteToStandardError);
        UseConsole(console);
        console.Write("\x8F\xAE\xA8\xE1\xAA: ");  // Поиск:
        frontend::IoErrorStop(kAccessDenied);
      },
      ::testing::ExitedWithCode(kAccessDenied), "^Поиск: \n$");
}

}  // namespace
}  // namespace mirto::frontend
