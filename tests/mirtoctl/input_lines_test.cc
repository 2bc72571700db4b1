// The line splitter of `mirtoctl run`: lines whole however the bytes arrive, a CR LF or LF end, a
// last line without end, and lines over the limit reported without being held.
#include "input_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirto::ctl {
namespace {

// What the sink was given, copied so that it can be compared after the call; the line number is
// checked in Split instead.
struct Seen {
  std::string text;
  bool too_long;
  // Bytes of the line without its end, counted in full even when the line is too long: 123456789
  // with CR LF gives 9.
  std::uint64_t length;
  bool operator==(const Seen&) const = default;
};

// Feeds the input in pieces of chunk bytes and collects the lines. chunk must not be 0, or the
// loop would never advance.
std::vector<Seen> Split(const std::string& input, std::size_t chunk, std::size_t limit) {
  std::vector<Seen> seen;
  std::uint64_t expected_number = 0;
  LineSplitter lines(limit);
  const auto sink = [&](const InputLine& line) {
    // Numbers start at 1 and have no gaps; overlong lines are numbered too.
    EXPECT_EQ(line.number, ++expected_number);
    EXPECT_LE(line.text.size(), limit);
    seen.push_back({line.text, line.too_long, line.length});
  };
  for (std::size_t at = 0; at < input.size(); at += chunk) lines.Feed(std::string_view(input).substr(at, chunk), sink);
  // Hands over a last line that had no LF; after an empty input it adds nothing.
  lines.Finish(sink);
  EXPECT_EQ(lines.lines(), seen.size());
  return seen;
}

struct SplitCase {
  const char* name;
  std::string input;
  std::vector<Seen> lines;
};

TEST(LineSplitter, GivesEachLineWholeHoweverTheBytesArrive) {
  constexpr std::size_t kLimit = 8;
  // The limit counts the text only: 12345678 with CR LF has nine bytes before the LF and still
  // fits, because the CR belongs to the line end.
  const std::vector<SplitCase> cases = {
      {"nothing", "", {}},
      {"one line with LF", "FC\n", {{"FC", false, 2}}},
      {"last line without LF", "FC\n11,30", {{"FC", false, 2}, {"11,30", false, 5}}},
      {"CR LF ends a line", "FC\r\n11\r\n", {{"FC", false, 2}, {"11", false, 2}}},
      {"a lone CR stays in the line", "a\rb\n", {{"a\rb", false, 3}}},
      {"empty lines are lines", "\n\r\n\n", {{"", false, 0}, {"", false, 0}, {"", false, 0}}},
      {"exactly the limit", "12345678\n", {{"12345678", false, 8}}},
      {"the limit and a CR LF", "12345678\r\n", {{"12345678", false, 8}}},
      {"the limit without LF at the end", "12345678", {{"12345678", false, 8}}},
      {"one over the limit", "123456789\nok\n", {{"", true, 9}, {"ok", false, 2}}},
      {"one over the limit, CR LF", "123456789\r\nok\n", {{"", true, 9}, {"ok", false, 2}}},
      {"far over the limit, at the end", std::string(100, 'x'), {{"", true, 100}}},
      {"a long line between two short ones", "a\n" + std::string(50, 'y') + "\nb", {{"a", false, 1}, {"", true, 50}, {"b", false, 1}}},
  };
  for (const SplitCase& c : cases) {
    // Chunks of 1 part every CR from its LF, 2, 3 and 7 cut lines at varying places, and 1000
    // gives each input in one piece.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(Split(c.input, chunk, kLimit), c.lines);
    }
  }
}

TEST(LineSplitter, HoldsNoMoreThanTheLimitOfAnOverlongLine) {
  // A megabyte without a line end: what the splitter keeps never grows past the limit.
  LineSplitter lines(kMaxLineBytes);
  const std::string chunk(16 * 1024, 'z');
  std::size_t calls = 0;
  // 64 chunks of 16 KiB make 1,048,576 bytes without an LF, so no line may be reported yet.
  for (int i = 0; i < 64; ++i) lines.Feed(chunk, [&](const InputLine&) { ++calls; });
  EXPECT_EQ(calls, 0u);
  std::uint64_t length = 0;
  lines.Feed("\nFC\n", [&](const InputLine& line) {
    if (line.number == 1) {
      EXPECT_TRUE(line.too_long);
      // Checks the capacity and not just the size, since a string that once grew can keep its
      // memory after being shortened.
      EXPECT_EQ(line.text.capacity() <= kMaxLineBytes + 1 || line.text.empty(), true);
      length = line.length;
    } else {
      EXPECT_EQ(line.text, "FC");
    }
  });
  // The bytes that were not kept are still counted.
  EXPECT_EQ(length, 64u * chunk.size());
  EXPECT_EQ(lines.lines(), 2u);
}

}  // namespace
}  // namespace mirto::ctl
