#include "command/command_execution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "link/exchange.h"
#include "link/exchange_result.h"
#include "link/frame.h"
#include "link/settings.h"
#include "mirto/clock.hpp"
#include "mirto/port.hpp"

namespace mirto::command {
namespace {

using link::ExchangeResult;
using link::Frame;

// What the exchange saw, and what it answers: a script in place of the register.
struct ScriptedExchange {
  ExchangeResult result = ExchangeResult::Ok;
  std::vector<std::uint8_t> answer;  // written from answer frame byte 0 on
  std::vector<Frame> requests;
  std::vector<std::uint8_t> ports;
  std::vector<std::uint8_t> speed_codes;

  link::ExchangeFunction Function() {
    return [this](const Frame& request, Frame& answer_frame, std::uint8_t port, std::uint8_t speed_code) {
      requests.push_back(request);
      ports.push_back(port);
      speed_codes.push_back(speed_code);
      answer_frame = Frame{};
      std::copy(answer.begin(), answer.end(), answer_frame.begin());
      return result;
    };
  }
};

// A port and clock that no test may touch: the exchange must refuse before it gets to them.
class UntouchablePort final : public Port {
 public:
  bool Open(std::uint8_t, std::uint8_t) override {
    ADD_FAILURE() << "port opened";
    return false;
  }
  void Close() override { ADD_FAILURE() << "port closed"; }
  void SendByte(std::uint8_t) override { ADD_FAILURE() << "byte sent"; }
  void Drain() override { ADD_FAILURE() << "port drained"; }
  std::optional<std::uint8_t> PollByte() override {
    ADD_FAILURE() << "port polled";
    return std::nullopt;
  }
  void AwaitInput(std::chrono::microseconds) override { ADD_FAILURE() << "port awaited"; }
  bool Lost() const override { return false; }
  bool StopAsked() const override { return false; }
};

class FrozenClock final : public Clock {
 public:
  std::uint16_t Ticks() override { return 0; }
  std::chrono::microseconds UntilNextTick() override { return std::chrono::microseconds(54925); }
  void Delay(std::chrono::milliseconds) override {}
};

class CommandExecutionTest : public ::testing::Test {
 protected:
  CommandExecutionTest() {
    settings.PortNumber = 2;
    settings.SpeedCode = 1;
    settings.Exchange.TimeoutTicks = 3;
  }

  CommandSession Session() {
    return CommandSession{
        .settings = settings,
        .exchange = script.Function(),
        .save_settings =
            [this] {
              ++saves;
              saved_speed_codes.push_back(settings.SpeedCode);
            },
    };
  }

  void ExpectSettingsUnchanged() const {
    EXPECT_EQ(settings.SpeedCode, 1);
    EXPECT_EQ(settings.Exchange.TimeoutTicks, 3);
    EXPECT_EQ(settings.PortNumber, 2);
    EXPECT_EQ(saves, 0);
  }

  CommandSettings settings;
  ScriptedExchange script;
  int saves = 0;
  std::vector<std::uint8_t> saved_speed_codes;
};

// Answer to 0x14: count 2, the command code, the error code.
constexpr std::initializer_list<std::uint8_t> kAccepted14 = {0x02, 0x14, 0x00};

TEST(DropThirdFieldTest, Table) {
  struct Case {
    const char* line;
    const char* expected;
  };
  for (const Case& c : {
           Case{"1,2,3,4", "1,2,4"},
           Case{"10,2,300,4,5", "10,2,4,5"},
           Case{"1,2,3", "1,2"},
           Case{"1,2,", "1,2"},
           Case{"1,2", "1,2"},
           Case{"1", "1"},
           Case{"", ""},
           Case{",,3,4", ",,4"},
           // Every comma counts, an escaped one too: "/," ends field 2 here.
           Case{"1,a/,b,3,4", "1,a/,3,4"},
       }) {
    EXPECT_EQ(DropThirdField(c.line), c.expected) << "line \"" << c.line << "\"";
  }
}

TEST(TimeoutTicksForTest, EveryBandOfTheTimeoutByte) {
  struct Case {
    int first, last, ticks;
  };
  for (const Case& c : {Case{0, 0, 5}, Case{1, 49, 0}, Case{50, 99, 1}, Case{100, 149, 2}, Case{150, 199, 3},
                        Case{200, 249, 4}, Case{250, 255, 5}}) {
    for (int b = c.first; b <= c.last; ++b) {
      EXPECT_EQ(TimeoutTicksFor(static_cast<std::uint8_t>(b)), c.ticks) << "time-out byte " << b;
    }
  }
}

TEST_F(CommandExecutionTest, Command14TakesTheTimeoutByteAfterASuccessfulExchange) {
  struct Case {
    const char* line;
    std::uint8_t timeout_byte;
    std::uint8_t ticks;
  };
  for (const Case& c : {Case{"30,1,2,0", 0, 5}, Case{"30,1,2,49", 49, 0}, Case{"30,1,2,50", 50, 1},
                        Case{"30,1,2,255", 255, 5}}) {
    SCOPED_TRACE(c.line);
    settings.Exchange.TimeoutTicks = 3;
    script = ScriptedExchange{};
    script.answer = kAccepted14;
    CommandSession session = Session();
    const std::string answer = ExecuteCommand(session, 0x14, c.line);
    EXPECT_EQ(answer, "14,00");
    EXPECT_EQ(session.LastResult, 0);
    EXPECT_EQ(settings.Exchange.TimeoutTicks, c.ticks);
    EXPECT_EQ(settings.SpeedCode, 2);
    ASSERT_EQ(script.requests.size(), 1u);
    EXPECT_EQ(script.requests[0][8], c.timeout_byte);
  }
  EXPECT_EQ(saves, 4);
}

TEST_F(CommandExecutionTest, RequestGoesOutWithPortAndSpeedFromTheSettings) {
  script.answer = kAccepted14;
  CommandSession session = Session();
  (void)ExecuteCommand(session, 0x14, "30,1,6,100");
  ASSERT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(script.ports[0], 2);
  EXPECT_EQ(script.speed_codes[0], 1);  // the old speed: the change holds from the next exchange
  const Frame& request = script.requests[0];
  const std::uint8_t expected[] = {0x08, 0x14, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x06, 0x64};
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), request.begin()));
  // The bytes past the request are cleared before the exchange.
  EXPECT_TRUE(std::all_of(request.begin() + 9, request.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(CommandExecutionTest, SpeedByteNineIsTakenWrittenAndRefusedByTheNextExchange) {
  script.answer = kAccepted14;
  CommandSession session = Session();
  EXPECT_EQ(ExecuteCommand(session, 0x14, "30,1,9,100"), "14,00");
  EXPECT_EQ(settings.SpeedCode, 9);
  EXPECT_EQ(settings.Exchange.TimeoutTicks, 2);
  ASSERT_EQ(saved_speed_codes, std::vector<std::uint8_t>{9});  // saved after the change, not before

  // The real exchange now gets speed code 9 and refuses it before it touches the port.
  UntouchablePort port;
  FrozenClock clock;
  link::LinkDevices devices{.port = port, .clock = clock};
  session.exchange = [&](const Frame& request, Frame& answer, std::uint8_t port_number, std::uint8_t speed_code) {
    return link::Exchange(request, answer, port_number, speed_code, settings.Exchange, devices);
  };
  EXPECT_EQ(ExecuteCommand(session, 0x11, "30"), "");
  EXPECT_EQ(session.LastResult, 4);
}

TEST_F(CommandExecutionTest, Command14RefusedByTheRegisterChangesNothing) {
  script.answer = {0x02, 0x14, 0x4F};
  CommandSession session = Session();
  EXPECT_EQ(ExecuteCommand(session, 0x14, "30,1,6,200"), "14,4F");
  EXPECT_EQ(session.LastResult, 0);
  ExpectSettingsUnchanged();
}

TEST_F(CommandExecutionTest, Command14AnswerWithoutAnErrorCodeChangesNothing) {
  // Count 1: byte 2 still holds the request's password byte, here 0, which is no error code.
  script.answer = {0x01, 0x14};
  CommandSession session = Session();
  (void)ExecuteCommand(session, 0x14, "0,1,6,200");
  EXPECT_EQ(session.LastResult, 0);
  ExpectSettingsUnchanged();
}

TEST_F(CommandExecutionTest, FailedCommand14ChangesNothingAndGivesAnEmptyLine) {
  for (ExchangeResult failure : {ExchangeResult::Failed, ExchangeResult::NoPort, ExchangeResult::BadSpeed}) {
    SCOPED_TRACE(static_cast<int>(failure));
    script = ScriptedExchange{};
    script.result = failure;
    script.answer = kAccepted14;  // a complete answer arrived, but the exchange did not end well
    CommandSession session = Session();
    EXPECT_EQ(ExecuteCommand(session, 0x14, "30,1,6,200"), "");
    EXPECT_EQ(session.LastResult, static_cast<std::uint8_t>(failure));
    ExpectSettingsUnchanged();
  }
}

TEST_F(CommandExecutionTest, OtherCommandsLeaveTheSettingsAloneWhateverBytesSevenAndEight) {
  // 0x21 has the same request layout as 0x14; 0x12 carries a text over bytes 7 and 8.
  struct Case {
    std::uint8_t command;
    const char* line;
    std::initializer_list<std::uint8_t> answer;
  };
  for (const Case& c : {Case{0x21, "30,1,6,200", {0x02, 0x21, 0x00}}, Case{0x12, "30,1,ABCDEF", {0x02, 0x12, 0x00}}}) {
    SCOPED_TRACE(c.line);
    script = ScriptedExchange{};
    script.answer = c.answer;
    CommandSession session = Session();
    (void)ExecuteCommand(session, c.command, c.line);
    ASSERT_EQ(script.requests.size(), 1u);
    EXPECT_NE(script.requests[0][7], 0);
    EXPECT_NE(script.requests[0][8], 0);
    EXPECT_EQ(session.LastResult, 0);
  }
  ExpectSettingsUnchanged();
}

// Answer to 0x2E: a 40-byte name, a type byte, the size S = 4, then two 4-byte values.
std::vector<std::uint8_t> Answer2E() {
  std::vector<std::uint8_t> a(53, 0);
  a[0] = 52;
  a[1] = 0x2E;
  a[2] = 0x00;
  a[3] = 'N';
  a[43] = 0;
  a[44] = 4;
  a[45] = 1;
  a[49] = 0xFF;
  return a;
}

TEST_F(CommandExecutionTest, AnswerIsFormattedOnlyAfterASuccessfulExchange) {
  CommandSession session = Session();
  session.FieldStructure = 7;
  script.result = ExchangeResult::Failed;
  script.answer = Answer2E();
  EXPECT_EQ(ExecuteCommand(session, 0x2E, "30,1,1"), "");
  EXPECT_EQ(session.FieldStructure, 7);  // nothing decoded, so the size stays

  script.result = ExchangeResult::Ok;
  EXPECT_EQ(ExecuteCommand(session, 0x2E, "30,1,1"), "2E,00,N,0,4,1,255");
  EXPECT_EQ(session.LastResult, 0);
  EXPECT_EQ(session.FieldStructure, 4);
}

TEST_F(CommandExecutionTest, LastResultFollowsEveryCall) {
  CommandSession session = Session();
  script.result = ExchangeResult::NoPort;
  (void)ExecuteCommand(session, 0x11, "30");
  EXPECT_EQ(session.LastResult, 3);
  script.result = ExchangeResult::Ok;
  script.answer = {0x02, 0x03, 0x00};
  EXPECT_EQ(ExecuteCommand(session, 0x03, "30"), "03,00");
  EXPECT_EQ(session.LastResult, 0);
}

// A table command: its query first, with the row dropped; a failed query keeps the command back
// and is the line's result; `between` can keep it back too.
TEST_F(CommandExecutionTest, ALineOfATableCommandIsItsQueryThenTheCommand) {
  CommandSession session = Session();
  script.result = ExchangeResult::Failed;
  LineOutcome failed = ExecuteLine(session, 0x1F, "30,2,7,1");
  EXPECT_TRUE(failed.query_failed);
  EXPECT_EQ(session.LastResult, 1);
  ASSERT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(script.requests[0][1], 0x2E);
  EXPECT_EQ(script.requests[0][6], 2);  // table 2, field 1: the row 7 is not in the query
  EXPECT_EQ(script.requests[0][7], 1);

  script.result = ExchangeResult::Ok;
  script.answer = Answer2E();
  int asked = 0;
  LineOutcome held = ExecuteLine(session, 0x1F, "30,2,7,1", [&asked] { return ++asked, false; });
  EXPECT_TRUE(held.held_back);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(script.requests.size(), 2u);

  LineOutcome sent = ExecuteLine(session, 0x1F, "30,2,7,1");
  EXPECT_FALSE(sent.query_failed || sent.held_back);
  ASSERT_EQ(script.requests.size(), 4u);
  EXPECT_EQ(script.requests[3][1], 0x1F);

  (void)ExecuteLine(session, 0x11, "30", [&asked] { return ++asked, true; });
  EXPECT_EQ(script.requests.size(), 5u);  // no query for other commands
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace mirto::command
