// The search against scripted exchanges: which probes run in which order, what the screen shows.
#include "search.h"

#include <gtest/gtest.h>

#include <set>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/cp866_utf8.h"

namespace mirto::frontend {
namespace {

using Probe = std::pair<int, int>;  // port, speed code

// Answers where a register is; everywhere else the given failure. (What a probe puts on the line
// is the end-to-end search test's.)
struct ScriptedSearch {
  // Holds (port, speed code) pairs: a register may answer at several speeds of one port.
  std::set<Probe> answering;
  ExchangeResult otherwise = ExchangeResult::Failed;
  // Filled in call order with repeats kept, so comparing it with a list checks the order and the
  // number of probes, not only which ones ran.
  std::vector<Probe> probed;

  // The returned probe captures this, so the struct has to stay in place and outlive the search.
  // The tests therefore keep it as a named local and read probed from the same object afterwards.
  SearchProbe Function() {
    return [this](std::uint8_t port, std::uint8_t speed_code) {
      probed.emplace_back(port, speed_code);
      // The braces build a Probe from the two bytes, which widen to int without narrowing.
      return answering.count({port, speed_code}) == 0 ? otherwise : ExchangeResult::Ok;
    };
  }
};

// Expands each port to its speeds from 0 up to and including the last one, ports in the order
// listed. {{1, 2}, {2, 6}} gives (1,0) (1,1) (1,2) and then (2,0) to (2,6), ten probes.
std::vector<Probe> AllProbesOf(std::initializer_list<std::pair<int, int>> port_and_last_speed) {
  std::vector<Probe> probes;
  for (auto [port, last] : port_and_last_speed) {
    for (int speed = 0; speed <= last; ++speed) probes.emplace_back(port, speed);
  }
  return probes;
}

struct SearchCase {
  const char* name;
  std::set<Probe> answering;
  ExchangeResult otherwise;
  std::vector<Probe> expected_probes;
  // The number of entries matters too: the cursor is expected on the row of the last one.
  std::vector<std::string> expected_rows;  // rows 1.. of the screen, UTF-8
  // Differs from the screen on the progress line. In the first case the pipe gets COM 1 speed 2,
  // the state when the line ended, while row 1 of the screen is later overwritten up to COM 4
  // speed 6.
  std::string expected_plain;              // what a pipe receives
};

// Test output names the case, not the struct's bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// A hit ends only its own port, and the next port starts again at speed 0. In the first case COM 1
// would also answer at 3 but is left at 2, so 3 + 7 + 7 + 7 = 24 probes run; without a hit there
// are 28. NoPort and BadSpeed shorten nothing: they are treated like Failed.
const SearchCase kCases[] = {
    {"first_speed_that_answers_ends_the_port",
     {{1, 2}, {1, 3}},
     ExchangeResult::Failed,
     AllProbesOf({{1, 2}, {2, 6}, {3, 6}, {4, 6}}),
     {"Поиск устройства: порт COM 4 скорость 6", "Обнаружено устройство: порт COM 1, скорость 2",
      "Поиск закончен.", ""},
     "Поиск устройства: порт COM 1 скорость 2\n"
     "Обнаружено устройство: порт COM 1, скорость 2\n"
     "Поиск закончен.\n"},
    {"registers_on_com1_and_com3",
     {{1, 0}, {3, 5}},
     ExchangeResult::Failed,
     AllProbesOf({{1, 0}, {2, 6}, {3, 5}, {4, 6}}),
     {"Поиск устройства: порт COM 4 скорость 6", "Обнаружено устройство: порт COM 1, скорость 0",
      "Обнаружено устройство: порт COM 3, скорость 5", "Поиск закончен.", ""},
     "Поиск устройства: порт COM 1 скорость 0\n"
     "Обнаружено устройство: порт COM 1, скорость 0\n"
     "Обнаружено устройство: порт COM 3, скорость 5\n"
     "Поиск закончен.\n"},
    {"no_register_anywhere",
     {},
     ExchangeResult::Failed,
     AllProbesOf({{1, 6}, {2, 6}, {3, 6}, {4, 6}}),
     {"Поиск устройства: порт COM 4 скорость 6", "Поиск закончен. Устройств не обнаружено.", ""},
     "Поиск устройства: порт COM 4 скорость 6\n"
     "Поиск закончен. Устройств не обнаружено.\n"},
    {"ports_absent_are_tried_at_every_speed",
     {},
     ExchangeResult::NoPort,
     AllProbesOf({{1, 6}, {2, 6}, {3, 6}, {4, 6}}),
     {"Поиск устройства: порт COM 4 скорость 6", "Поиск закончен. Устройств не обнаружено.", ""},
     "Поиск устройства: порт COM 4 скорость 6\n"
     "Поиск закончен. Устройств не обнаружено.\n"},
    {"register_on_com4_at_the_last_speed",
     {{4, 6}},
     ExchangeResult::BadSpeed,
     AllProbesOf({{1, 6}, {2, 6}, {3, 6}, {4, 6}}),
     {"Поиск устройства: порт COM 4 скорость 6", "Обнаружено устройство: порт COM 4, скорость 6",
      "Поиск закончен.", ""},
     "Поиск устройства: порт COM 4 скорость 6\n"
     "Обнаружено устройство: порт COM 4, скорость 6\n"
     "Поиск закончен.\n"},
};

class SearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchTest, ProbesAndScreen) {
  const SearchCase& test = GetParam();
  ScriptedSearch script{test.answering, test.otherwise, {}};
  std::string out;
  // The console writes into out by reference, so out is declared first and is destroyed last.
  Console console(Rendering::Plain, Charset::Utf8, 80, 25,
                            [&](std::string_view bytes) { out += bytes; });
  console.Write("left over");  // the search clears the screen first
  SearchDevices(console, script.Function());
  // Comes before the comparisons, so that out is complete when it is checked.
  console.Flush();

  EXPECT_EQ(script.probed, test.expected_probes);
  for (std::size_t row = 0; row < test.expected_rows.size(); ++row) {
    // The screen holds CP866 and counts rows from 1, while the expected rows are UTF-8 and indexed
    // from 0.
    EXPECT_EQ(platform::Cp866ToUtf8(console.screen().Row(static_cast<int>(row) + 1)), test.expected_rows[row])
        << "row " << row + 1;
  }
  // Column 1 of the row below the closing message. With one device found that is row 4: progress,
  // device, closing message, cursor.
  EXPECT_EQ(console.Cursor(), (CursorPosition{1, static_cast<int>(test.expected_rows.size())}));
  EXPECT_EQ(out, test.expected_plain);
}

INSTANTIATE_TEST_SUITE_P(Scripted, SearchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

// The fixed text before the port is 18 characters long, so the changing part starts at column 19.
// Only that part is sent again for each probe.
TEST(SearchTerminalTest, ProgressOverwritesItselfAtColumn19) {
  ScriptedSearch script{{{1, 1}}, ExchangeResult::NoPort, {}};
  std::string out;
  Console console(Rendering::Terminal, Charset::Utf8, 80, 25,
                            [&](std::string_view bytes) { out += bytes; });
  SearchDevices(console, script.Function());
  std::string expected = "\x1b[H\x1b[2JПоиск устройства: "
                         "\x1b[1;19Hпорт COM 1 скорость 0"
                         "\x1b[1;19Hпорт COM 1 скорость 1"
                         "\x1b[1;19H\r\nОбнаружено устройство: порт COM 1, скорость 1";
  // The 21 probes of the remaining ports go on overwriting row 1, although the device line already
  // stands in row 2.
  for (int port = 2; port <= 4; ++port) {
    for (int speed = 0; speed <= 6; ++speed) {
      expected += "\x1b[1;19Hпорт COM " + std::to_string(port) + " скорость " + std::to_string(speed);
    }
  }
  // Before the closing message the cursor returns to the end of the device line, which is 45
  // characters long, hence column 46. From there the line end leads to row 3.
  expected += "\x1b[2;46H\r\nПоиск закончен.\r\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace mirto::frontend
