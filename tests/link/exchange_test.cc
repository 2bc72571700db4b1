// The exchange state machine over a scripted port and a fake clock: one table of scenarios, each
// checked for result, frame, bytes sent, opens and closes, and the log record byte for byte.
#include "link/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"

namespace mirto::link {
namespace {

using testing::Bytes;
using testing::Expect;
using testing::FakeClock;
using testing::Hangup;
using testing::Reply;
using testing::Script;
using testing::ScriptedPort;
using testing::Silence;
using testing::Stop;

constexpr std::uint8_t kCanary = 0xAA;

// The request every scenario sends unless it says otherwise: count 3, command 0x11, data 30, 0.
const Bytes kRequest = {0x03, 0x11, 0x1E, 0x00};
// On the line: STX, count, bytes, XOR of count and bytes (03 ^ 11 ^ 1E ^ 00 = 0C).
const Bytes kRequestBlock = {0x02, 0x03, 0x11, 0x1E, 0x00, 0x0C};
// The register's answer: count 4, command 0x11, error 0, data 42, 7; check 04^11^00^2A^07 = 38.
const Bytes kAnswer = {0x04, 0x11, 0x00, 0x2A, 0x07};
const Bytes kAnswerBlock = {0x02, 0x04, 0x11, 0x00, 0x2A, 0x07, 0x38};
const Bytes kAnswerBlockBadCheck = {0x02, 0x04, 0x11, 0x00, 0x2A, 0x07, 0x39};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes Times(int n, const Bytes& part) {
  Bytes all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), part.begin(), part.end());
  return all;
}
Script Repeat(int n, const Script& part) {
  Script all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), part.begin(), part.end());
  return all;
}
Script Join(std::initializer_list<Script> parts) {
  Script all;
  for (const Script& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A request frame with `head` at its start and the canary behind it, so that a read past its
// count shows.
Frame FrameOf(const Bytes& head) {
  Frame frame;
  frame.fill(kCanary);
  std::copy(head.begin(), head.end(), frame.begin());
  return frame;
}

// An answer frame as the exchange leaves it: `head`, then zeros (it starts empty).
Frame AnswerOf(const Bytes& head) {
  Frame frame{};
  std::copy(head.begin(), head.end(), frame.begin());
  return frame;
}

// The log texts, as the code page 866 bytes they must be (written out here, not taken from the code).
namespace text {
const std::string kCommand = "\x8A\xAE\xAC\xA0\xAD\xA4\xA0 (\xA4\xA5\xE1\xEF\xE2\xA8\xE7\xAD\xAE\xA5 \xA7\xAD\xA0\xE7\xA5\xAD\xA8\xA5): ";
const std::string kTimeout = "\x92\xA5\xAA\xE3\xE9\xA8\xA9 \xE2\xA0\xA9\xAC\xA0\xE3\xE2: ";
const std::string kData = "\x8F\xA5\xE0\xA5\xA4\xA0\xA2\xA0\xA5\xAC\xEB\xA5 \xA4\xA0\xAD\xAD\xEB\xA5: ";
const std::string kSpeed = "\x91\xAA\xAE\xE0\xAE\xE1\xE2\xEC \xAF\xA5\xE0\xA5\xA4\xA0\xE7\xA8 : ";
const std::string kPort = "\x8D\xAE\xAC\xA5\xE0 \xAF\xAE\xE0\xE2\xA0 : ";
const std::string kCannotOpen = "\x8E\xE8\xA8\xA1\xAA\xA0 : \x8D\xA5\xA2\xAE\xA7\xAC\xAE\xA6\xAD\xAE \xAE\xE2\xAA\xE0\xEB\xE2\xEC \xAF\xAE\xE0\xE2\r\n";
const std::string kSentEnq = "\x8F\xAE\xE1\xAB\xA0\xAB\xA8 ENQ\r\n";
const std::string kGotAck = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 ACK 6\r\n";
const std::string kGotNak = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 NAK 21\r\n";
const std::string kGotOther = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 \xE5\xA7 \xE7\xE2\xAE ";
const std::string kSendingCommand = "\x8F\xAE\xE1\xEB\xAB\xA0\xA5\xAC \xAA\xAE\xAC\xA0\xAD\xA4\xE3\r\n";
const std::string kAwaitingAck = "\x8F\xE0\xA8\xAD\xA8\xAC\xA0\xA5\xAC \xAF\xAE\xA4\xE2\xA2\xA5\xE0\xA6\xA4\xA5\xAD\xA8\xA5  ";
const std::string kGot = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 ";
const std::string kAckTimedOut = "\xE2\xA0\xA9\xAC\xA0\xE3\xE2 \xAF\xE0\xA8 \xAF\xE0\xA8\xA5\xAC\xA5 \xAF\xAE\xA4\xE2\xA2\xA5\xE0\xA6\xA4\xA5\xAD\xA8\xEF\r\n";
const std::string kReceivingAnswer = "\x8F\xE0\xA8\xAD\xA8\xAC\xA0\xA5\xAC \xAE\xE2\xA2\xA5\xE2\r\n";
const std::string kGotStx = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 STX 2\r\n";
const std::string kGotCount = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 \xA4\xAB\xA8\xAD\xE3 ";
const std::string kGotByte = "\x8F\xAE\xAB\xE3\xE7\xA5\xAD \xA1\xA0\xA9\xE2: ";
const std::string kGotCheck = "\x8F\xAE\xAB\xE3\xE7\xA5\xAD \xA1\xA0\xA9\xE2 CRC: ";
const std::string kCheckMatched = "CRC \xE1\xAE\xA2\xAF\xA0\xAB\xAE\r\n";
const std::string kNotThisCommand =
    "\x8E\xE8\xA8\xA1\xAA\xA0: \xAE\xE2\xA2\xA5\xE2 \xAD\xA5 \xAD\xA0 \xED\xE2\xE3 \xAA\xAE\xAC\xA0\xAD\xA4\xE3\r\n";
const std::string kCheckWrong = "\x8E\xE8\xA8\xA1\xAA\xA0: \xAD\xA5 \xE1\xAE\xA2\xAF\xA0\xA4\xA0\xA5\xE2 CRC\r\n";
const std::string kTimedOut = "\x92\xA0\xA9\xAC\xA0\xE3\xE2 2\r\n";
const std::string kEnd = "\x8A\xAE\xAD\xA5\xE6 \xA2\xEB\xAF\xAE\xAB\xAD\xA5\xAD\xA8\xEF \xAA\xAE\xAC\xA0\xAD\xA4\xEB\r\n\r\n";
}  // namespace text

std::string Line(const std::string& label, int number) { return label + std::to_string(number) + "\r\n"; }
std::string Repeat(int n, const std::string& part) {
  std::string all;
  for (int i = 0; i < n; ++i) all += part;
  return all;
}
// Header of a record for kRequest at timeout 3, speed code 2, port 1.
const std::string kHeader = Line(text::kCommand, 17) + Line(text::kTimeout, 3) + text::kData + "30, 0\r\n" +
                            Line(text::kSpeed, 2) + Line(text::kPort, 1);
const std::string kEnqNak = text::kSentEnq + text::kGotNak;
const std::string kEnqAck = text::kSentEnq + text::kGotAck;
const std::string kRequestAcked = text::kSendingCommand + text::kAwaitingAck + text::kGotAck;
// The good answer received and acknowledged.
const std::string kAnswerLog = text::kReceivingAnswer + text::kGotStx + Line(text::kGotCount, 4) +
                               Line(text::kGotByte, 17) + Line(text::kGotByte, 0) + Line(text::kGotByte, 42) +
                               Line(text::kGotByte, 7) + Line(text::kGotCheck, 56) + text::kCheckMatched;
const std::string kAnswerLogBadCheck = text::kReceivingAnswer + text::kGotStx + Line(text::kGotCount, 4) +
                                       Line(text::kGotByte, 17) + Line(text::kGotByte, 0) + Line(text::kGotByte, 42) +
                                       Line(text::kGotByte, 7) + Line(text::kGotCheck, 57) + text::kCheckWrong;

// Script pieces.
const Script kIdleThenRequest = {Expect{{kEnq}}, Reply{{kNak}}, Expect{kRequestBlock}};
const Script kAnswered = {Reply{{kAck}}, Reply{kAnswerBlock}, Expect{{kAck}}};
const Script kFinalNak = {Expect{{kEnq}}, Reply{{kNak}}};

struct Scenario {
  const char* name;
  Script script;
  ExchangeResult result;
  Bytes frame;  // head of the expected answer frame; zeros behind it
  Bytes sent;
  std::string log;
  Bytes request = kRequest;
  std::uint8_t speed_code = 2;
  bool refuse_open = false;
  std::uint16_t clock_start = 0;
  int closes = 1;
  // Answered when the result is 0; every failure says what the register may have done.
  std::optional<ExchangeOutcome> outcome{};
  ClosingFault closing = ClosingFault::None;
};

// Test output names the case, not the struct's bytes.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

// What the register may have done with the request, told by the line; answers that cannot be
// this request's; stops that come before and after the register took the request.
std::vector<Scenario> OutcomeScenarios() {
  // A good block with another command's code (0x12): check 04^12^00^2A^07 = 3B.
  const Bytes kOtherCodeBlock = {0x02, 0x04, 0x12, 0x00, 0x2A, 0x07, 0x3B};
  const std::string kOtherCodeLog = text::kReceivingAnswer + text::kGotStx + Line(text::kGotCount, 4) +
                                    Line(text::kGotByte, 18) + Line(text::kGotByte, 0) + Line(text::kGotByte, 42) +
                                    Line(text::kGotByte, 7) + Line(text::kGotCheck, 59) + text::kNotThisCommand;
  const Script kOtherCodeRefused = {Reply{{kAck}}, Reply{kOtherCodeBlock}, Expect{{kNak}}};
  const std::string kNoEnqReply = text::kSentEnq + Repeat(6, text::kTimedOut);
  std::vector<Scenario> all;
  all.push_back({
      .name = "AnswerWithAnotherCommandsCodeIsRefusedAndTheRightOneTaken",
      .script = Join({kIdleThenRequest, kOtherCodeRefused, {Expect{{kEnq}}}, kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kNak, kEnq, kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kOtherCodeLog + kEnqAck + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      .name = "AnswersWithAnotherCommandsCodeNeverBecomeTheAnswer",
      .script = Join({kIdleThenRequest, kOtherCodeRefused, Repeat(10, Join({{Expect{{kEnq}}}, kOtherCodeRefused}))}),
      .result = ExchangeResult::Failed,
      .frame = {0x04, 0x12, 0x00, 0x2A, 0x07},
      .sent = Cat({{kEnq}, kRequestBlock, {kNak}, Times(10, {kEnq, kNak})}),
      .log = kHeader + kEnqNak + kRequestAcked + kOtherCodeLog + Repeat(10, kEnqAck + kOtherCodeLog) + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  all.push_back({
      // A register may answer any command with its code and an error code alone (02^11^33 = 20).
      .name = "ShortAnswerWithAnErrorCodeIsTheAnswer",
      .script = Join({kIdleThenRequest, {Reply{{kAck}}, Reply{{0x02, 0x02, 0x11, 0x33, 0x20}}, Expect{{kAck}}},
                      kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = {0x02, 0x11, 0x33},
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + text::kReceivingAnswer + text::kGotStx + Line(text::kGotCount, 2) +
             Line(text::kGotByte, 17) + Line(text::kGotByte, 51) + Line(text::kGotCheck, 32) + text::kCheckMatched +
             kEnqNak + text::kEnd,
  });
  all.push_back({
      // An answer of count 0 carries no code: it cannot be shown to answer a request that has one.
      .name = "AnswerOfCountZeroToARequestWithACodeIsRefused",
      .script = Join({kIdleThenRequest, {Reply{{kAck, 0x02, 0x00, 0x00}}, Expect{{kNak}}, Expect{{kEnq}}}, kAnswered,
                      kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kNak, kEnq, kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + text::kReceivingAnswer + text::kGotStx + Line(text::kGotCount, 0) +
             Line(text::kGotCheck, 0) + text::kNotThisCommand + kEnqAck + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      // An answer of count 1 has the code but no error code: it does not say whether the register
      // took the command, so it cannot be the answer (01^11 = 10).
      .name = "AnswerOfCountOneWithoutAnErrorCodeIsRefused",
      .script = Join({kIdleThenRequest, {Reply{{kAck, 0x02, 0x01, 0x11, 0x10}}, Expect{{kNak}}, Expect{{kEnq}}},
                      kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kNak, kEnq, kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + text::kReceivingAnswer + text::kGotStx + Line(text::kGotCount, 1) +
             Line(text::kGotByte, 17) + Line(text::kGotCheck, 16) + text::kNotThisCommand + kEnqAck + kAnswerLog +
             kEnqNak + text::kEnd,
  });
  all.push_back({
      // A count damaged upward (4 -> 255): the answer's own bytes and its check byte come in as
      // data, then every missing byte is a failure; the eleventh passes the limit and decides the
      // exchange, so the pass waits no longer (11 time-outs, not 250).
      .name = "DamagedCountStopsAtTheAnswerFailureLimit",
      .script = Join({kIdleThenRequest, {Reply{{kAck, 0x02, 0xFF, 0x11, 0x00, 0x2A, 0x07, 0x38}}}}),
      .result = ExchangeResult::Failed,
      .frame = {0xFF, 0x11, 0x00, 0x2A, 0x07, 0x38},
      .sent = Cat({{kEnq}, kRequestBlock}),
      .log = kHeader + kEnqNak + kRequestAcked + text::kReceivingAnswer + text::kGotStx + Line(text::kGotCount, 255) +
             Line(text::kGotByte, 17) + Line(text::kGotByte, 0) + Line(text::kGotByte, 42) + Line(text::kGotByte, 7) +
             Line(text::kGotByte, 56) + Repeat(11, text::kTimedOut) + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  all.push_back({
      // The register took the request and fell silent: it may have carried it out.
      .name = "AcknowledgedThenSilentMayHaveExecuted",
      .script = Join({kIdleThenRequest, {Reply{{kAck}}}}),
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = Cat({{kEnq}, kRequestBlock, {kEnq, kEnq, kEnq, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + text::kReceivingAnswer + Repeat(101, text::kTimedOut) +
             Repeat(4, kNoEnqReply) + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  all.push_back({
      .name = "AcknowledgedThenGoneMayHaveExecuted",
      .script = Join({kIdleThenRequest, {Reply{{kAck}}, Silence{1}, Hangup{}}}),
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = Cat({{kEnq}, kRequestBlock}),
      .log = kHeader + kEnqNak + kRequestAcked + text::kReceivingAnswer + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  all.push_back({
      // No reply to the request block and none to the ENQs after it: the block may have arrived.
      .name = "UnacknowledgedRequestThenSilenceMayHaveExecuted",
      .script = kIdleThenRequest,
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = Cat({{kEnq}, kRequestBlock, {kEnq, kEnq, kEnq, kEnq}}),
      .log = kHeader + kEnqNak + text::kSendingCommand + text::kAwaitingAck + Repeat(3, text::kTimedOut) +
             text::kAckTimedOut + Repeat(4, kNoEnqReply) + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  all.push_back({
      // The register says it is idle after a request block that got no reply: it never had it.
      .name = "UnacknowledgedRequestThenIdleRegisterIsNotSent",
      .script = Join({kIdleThenRequest, Repeat(10, Join({kIdleThenRequest, {Reply{{kNak}}}}))}),
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = Times(11, Cat({{kEnq}, kRequestBlock})),
      .log = kHeader + kEnqNak + text::kSendingCommand + text::kAwaitingAck + Repeat(3, text::kTimedOut) +
             text::kAckTimedOut +
             Repeat(10, kEnqNak + text::kSendingCommand + text::kAwaitingAck + Line(text::kGot, 21)) + text::kEnd,
      .outcome = ExchangeOutcome::NotSent,
  });
  all.push_back({
      // Once answered, a closing ENQ that gets no reply leaves the answer standing, with a warning.
      .name = "ClosingEnqUnansweredKeepsTheAnswer",
      .script = Join({kIdleThenRequest, kAnswered, {Expect{{kEnq}}}}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq, kEnq, kEnq, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + Repeat(4, kNoEnqReply) + text::kEnd,
      .closing = ClosingFault::NoReply,
  });
  all.push_back({
      .name = "ClosingEnqWithOtherBytesKeepsTheAnswer",
      .script = Join({kIdleThenRequest, kAnswered, Repeat(4, {Expect{{kEnq}}, Reply{{0x33}}})}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq, kEnq, kEnq, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + Repeat(4, text::kSentEnq + Line(text::kGotOther, 51)) +
             text::kEnd,
      .closing = ClosingFault::OtherReply,
  });
  all.push_back({
      .name = "DeviceGoneBeforeTheClosingNakKeepsTheAnswer",
      .script = Join({kIdleThenRequest, kAnswered, {Expect{{kEnq}}, Hangup{}}}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + text::kSentEnq + text::kEnd,
      .closing = ClosingFault::Lost,
  });
  all.push_back({
      // A stop before anything went out ends the exchange there.
      .name = "StopBeforeTheFirstEnqSendsNothing",
      .script = {Stop{}},
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = {},
      .log = kHeader + text::kEnd,
      .outcome = ExchangeOutcome::NotSent,
  });
  all.push_back({
      .name = "StopWhileTheEnqAwaitsItsReplyEndsThere",
      .script = {Expect{{kEnq}}, Stop{}, Silence{2}, Reply{{kNak}}},
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = {kEnq},
      .log = kHeader + text::kSentEnq + text::kEnd,
      .outcome = ExchangeOutcome::NotSent,
  });
  all.push_back({
      // Once the request block is on the line the register may act on it: a stop changes nothing,
      // the answer is received and acknowledged and the closing handshake done.
      .name = "StopWhileTheRequestAwaitsItsAckFinishesTheExchange",
      .script = Join({kIdleThenRequest, {Stop{}, Silence{1}}, kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      .name = "StopAfterTheRequestAckFinishesTheExchange",
      .script = Join({kIdleThenRequest, {Reply{{kAck}}, Stop{}, Silence{2}, Reply{kAnswerBlock}, Expect{{kAck}}},
                      kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      // Under a stop a request that the register took is not sent again.
      .name = "StopAfterARefusedAnswerDoesNotSendTheRequestAgain",
      .script = Join({kIdleThenRequest,
                      {Reply{{kAck}}, Reply{kAnswerBlockBadCheck}, Expect{{kNak}}, Stop{}, Expect{{kEnq}}, Reply{{kNak}}}}),
      .result = ExchangeResult::Failed,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kNak, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLogBadCheck + kEnqNak + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  return all;
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> all;
  all.push_back({
      .name = "Success",
      .script = {Expect{{0x05}}, Reply{{0x15}}, Expect{{0x02, 0x03, 0x11, 0x1E, 0x00, 0x0C}}, Reply{{0x06}},
                 Reply{{0x02, 0x04, 0x11, 0x00, 0x2A, 0x07, 0x38}}, Expect{{0x06}}, Expect{{0x05}}, Reply{{0x15}}},
      .result = ExchangeResult::Ok,
      .frame = {0x04, 0x11, 0x00, 0x2A, 0x07},
      .sent = {0x05, 0x02, 0x03, 0x11, 0x1E, 0x00, 0x0C, 0x06, 0x05},
      // Written out whole once, as a reader of the log file sees it.
      .log = "\x8A\xAE\xAC\xA0\xAD\xA4\xA0 (\xA4\xA5\xE1\xEF\xE2\xA8\xE7\xAD\xAE\xA5 \xA7\xAD\xA0\xE7\xA5\xAD\xA8\xA5): 17\r\n"
             "\x92\xA5\xAA\xE3\xE9\xA8\xA9 \xE2\xA0\xA9\xAC\xA0\xE3\xE2: 3\r\n"
             "\x8F\xA5\xE0\xA5\xA4\xA0\xA2\xA0\xA5\xAC\xEB\xA5 \xA4\xA0\xAD\xAD\xEB\xA5: 30, 0\r\n"
             "\x91\xAA\xAE\xE0\xAE\xE1\xE2\xEC \xAF\xA5\xE0\xA5\xA4\xA0\xE7\xA8 : 2\r\n"
             "\x8D\xAE\xAC\xA5\xE0 \xAF\xAE\xE0\xE2\xA0 : 1\r\n"
             "\x8F\xAE\xE1\xAB\xA0\xAB\xA8 ENQ\r\n"
             "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 NAK 21\r\n"
             "\x8F\xAE\xE1\xEB\xAB\xA0\xA5\xAC \xAA\xAE\xAC\xA0\xAD\xA4\xE3\r\n"
             "\x8F\xE0\xA8\xAD\xA8\xAC\xA0\xA5\xAC \xAF\xAE\xA4\xE2\xA2\xA5\xE0\xA6\xA4\xA5\xAD\xA8\xA5  \x8F\xE0\xA8\xAD\xEF\xAB\xA8 ACK 6\r\n"
             "\x8F\xE0\xA8\xAD\xA8\xAC\xA0\xA5\xAC \xAE\xE2\xA2\xA5\xE2\r\n"
             "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 STX 2\r\n"
             "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 \xA4\xAB\xA8\xAD\xE3 4\r\n"
             "\x8F\xAE\xAB\xE3\xE7\xA5\xAD \xA1\xA0\xA9\xE2: 17\r\n"
             "\x8F\xAE\xAB\xE3\xE7\xA5\xAD \xA1\xA0\xA9\xE2: 0\r\n"
             "\x8F\xAE\xAB\xE3\xE7\xA5\xAD \xA1\xA0\xA9\xE2: 42\r\n"
             "\x8F\xAE\xAB\xE3\xE7\xA5\xAD \xA1\xA0\xA9\xE2: 7\r\n"
             "\x8F\xAE\xAB\xE3\xE7\xA5\xAD \xA1\xA0\xA9\xE2 CRC: 56\r\n"
             "CRC \xE1\xAE\xA2\xAF\xA0\xAB\xAE\r\n"
             "\x8F\xAE\xE1\xAB\xA0\xAB\xA8 ENQ\r\n"
             "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 NAK 21\r\n"
             "\x8A\xAE\xAD\xA5\xE6 \xA2\xEB\xAF\xAE\xAB\xAD\xA5\xAD\xA8\xEF \xAA\xAE\xAC\xA0\xAD\xA4\xEB\r\n"
             "\r\n",
  });
  all.push_back({
      .name = "RequestRefusedWithNakIsSentAgain",
      .script = Join({kIdleThenRequest, {Reply{{kNak}}}, kIdleThenRequest, kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + kEnqNak + text::kSendingCommand + text::kAwaitingAck + Line(text::kGot, 21) + kEnqNak +
             kRequestAcked + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      .name = "RequestNotAcknowledgedInTimeIsSentAgain",
      .script = Join({kIdleThenRequest, kIdleThenRequest, kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + kEnqNak + text::kSendingCommand + text::kAwaitingAck + Repeat(3, text::kTimedOut) +
             text::kAckTimedOut + kEnqNak + kRequestAcked + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      .name = "WrongCheckByteRefusedWithNakThenReceivedAgain",
      .script = Join({kIdleThenRequest,
                      {Reply{{kAck}}, Reply{kAnswerBlockBadCheck}, Expect{{kNak}}, Expect{{kEnq}}},
                      kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kNak, kEnq, kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLogBadCheck + kEnqAck + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      // What goes out again is the request, not the refused answer that now fills the frame.
      .name = "WrongCheckByteThenIdleRegisterGetsTheRequestAgain",
      .script = Join({kIdleThenRequest, {Reply{{kAck}}, Reply{kAnswerBlockBadCheck}, Expect{{kNak}}},
                      kIdleThenRequest, kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kNak, kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLogBadCheck + kEnqNak + kRequestAcked + kAnswerLog +
             kEnqNak + text::kEnd,
  });
  all.push_back({
      // The register missed the driver's ACK and sends its answer again, damaged on the way: it
      // is refused, the register then says it is idle, and the answer is the one acknowledged.
      .name = "RefusedBlockAfterAnAcceptedAnswerIsNotTheAnswer",
      .script = Join({kIdleThenRequest, kAnswered,
                      {Expect{{kEnq}}, Reply{{kAck}}, Reply{{0x02, 0x04, 0x11, 0x00, 0x55, 0x66, 0x00}},
                       Expect{{kNak}}},
                      kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = {0x04, 0x11, 0x00, 0x2A, 0x07},
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq, kNak, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + kEnqAck + text::kReceivingAnswer + text::kGotStx +
             Line(text::kGotCount, 4) + Line(text::kGotByte, 17) + Line(text::kGotByte, 0) +
             Line(text::kGotByte, 85) + Line(text::kGotByte, 102) + Line(text::kGotCheck, 0) + text::kCheckWrong +
             kEnqNak + text::kEnd,
  });
  all.push_back({
      // The same with a block that breaks off, and one of a larger count: neither reaches the
      // answer, not even past its count.
      .name = "BrokenOffBlockAfterAnAcceptedAnswerIsNotTheAnswer",
      .script = Join({kIdleThenRequest, kAnswered, {Expect{{kEnq}}, Reply{{kAck, 0x02, 0x04, 0x11, 0x00}}},
                      {Expect{{kEnq}}, Reply{{kAck, 0x02, 0x06, 0x11, 0x00, 1, 2, 3, 4, 0x00}}, Expect{{kNak}}},
                      kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = {0x04, 0x11, 0x00, 0x2A, 0x07},
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq, kEnq, kNak, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + kEnqAck + text::kReceivingAnswer + text::kGotStx +
             Line(text::kGotCount, 4) + Line(text::kGotByte, 17) + Line(text::kGotByte, 0) +
             Repeat(3, text::kTimedOut) + kEnqAck + text::kReceivingAnswer + text::kGotStx +
             Line(text::kGotCount, 6) + Line(text::kGotByte, 17) + Line(text::kGotByte, 0) +
             Line(text::kGotByte, 1) + Line(text::kGotByte, 2) + Line(text::kGotByte, 3) + Line(text::kGotByte, 4) +
             Line(text::kGotCheck, 0) + text::kCheckWrong + kEnqNak + text::kEnd,
  });
  all.push_back({
      // A second accepted answer that differs from the first: either may be the register's
      // word, so neither is the answer, and the exchange ends there, decided.
      .name = "TwoDifferentAcceptedAnswersAreNeither",
      .script = Join({kIdleThenRequest, kAnswered,
                      {Expect{{kEnq}}, Reply{{kAck}}, Reply{{0x02, 0x03, 0x11, 0x00, 0x09, 0x1B}}, Expect{{kAck}}},
                      kFinalNak}),
      .result = ExchangeResult::Failed,
      .frame = {0x03, 0x11, 0x00, 0x09},
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq, kAck}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + kEnqAck + text::kReceivingAnswer + text::kGotStx +
             Line(text::kGotCount, 3) + Line(text::kGotByte, 17) + Line(text::kGotByte, 0) +
             Line(text::kGotByte, 9) + Line(text::kGotCheck, 27) + text::kCheckMatched + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  all.push_back({
      // The register missed the driver's ACK and sends the same answer again: it is the answer.
      .name = "TheSameAnswerTwiceIsTheAnswer",
      .script = Join({kIdleThenRequest, kAnswered, {Expect{{kEnq}}}, kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq, kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + kEnqAck + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      // Byte 2 (error code 0) never arrives: it is 0 in the frame (the request had 0x1E there), it
      // counts as a failure, and the check byte still matches, so the answer is accepted.
      .name = "MissingAnswerByteAcceptedWhenCheckMatches",
      .script = Join({kIdleThenRequest,
                      {Reply{{kAck, 0x02, 0x04, 0x11}}, Silence{5}, Reply{{0x2A, 0x07, 0x38}}, Expect{{kAck}}},
                      kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = {0x04, 0x11, 0x00, 0x2A, 0x07},
      .sent = Cat({{kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + kEnqNak + kRequestAcked + text::kReceivingAnswer + text::kGotStx + Line(text::kGotCount, 4) +
             Line(text::kGotByte, 17) + text::kTimedOut + Line(text::kGotByte, 42) + Line(text::kGotByte, 7) +
             Line(text::kGotCheck, 56) + text::kCheckMatched + kEnqNak + text::kEnd,
  });
  all.push_back({
      // The register had an answer waiting: it is received and acknowledged, but the request was
      // never sent, so the exchange fails with that answer in the frame.
      .name = "StaleAnswer",
      .script = Join({{Expect{{kEnq}}}, kAnswered, kFinalNak}),
      .result = ExchangeResult::Failed,
      .frame = kAnswer,
      .sent = {kEnq, kAck, kEnq},
      .log = kHeader + kEnqAck + kAnswerLog + kEnqNak + text::kEnd,
      .outcome = ExchangeOutcome::NotSent,
  });
  all.push_back({
      .name = "StaleAnswerRefusedThenOwnAnswerIsTheAnswer",
      // The waiting answer is refused, so the request goes out later and is answered well: that
      // answer came after the register acknowledged this request, with its code.
      .script = Join({{Expect{{kEnq}}, Reply{{kAck}}, Reply{kAnswerBlockBadCheck}, Expect{{kNak}}}, kIdleThenRequest,
                      kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq, kNak, kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + kEnqAck + kAnswerLogBadCheck + kEnqNak + kRequestAcked + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      .name = "NoRegister",
      .script = {},
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = {kEnq, kEnq, kEnq, kEnq},
      .log = kHeader + Repeat(4, text::kSentEnq + Repeat(6, text::kTimedOut)) + text::kEnd,
      .outcome = ExchangeOutcome::NotSent,
  });
  all.push_back({
      .name = "NoRegisterWithTheTickCounterWrapping",
      .script = {},
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = {kEnq, kEnq, kEnq, kEnq},
      .log = kHeader + Repeat(4, text::kSentEnq + Repeat(6, text::kTimedOut)) + text::kEnd,
      .clock_start = 0xFFFE,
  });
  all.push_back({
      .name = "FourUnusableEnqRepliesEndIt",
      .script = Repeat(4, {Expect{{kEnq}}, Reply{{0x33}}}),
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = {kEnq, kEnq, kEnq, kEnq},
      .log = kHeader + Repeat(4, text::kSentEnq + Line(text::kGotOther, 51)) + text::kEnd,
      .outcome = ExchangeOutcome::NotSent,
  });
  all.push_back({
      .name = "ThreeUnusableEnqRepliesDoNot",
      .script = Join({Repeat(3, {Expect{{kEnq}}, Reply{{0x33}}}), kIdleThenRequest, kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq, kEnq, kEnq, kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + Repeat(3, text::kSentEnq + Line(text::kGotOther, 51)) + kEnqNak + kRequestAcked +
             kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      .name = "ElevenUnacknowledgedRequestsEndIt",
      .script = Repeat(11, Join({kIdleThenRequest, {Reply{{kNak}}}})),
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = Times(11, Cat({{kEnq}, kRequestBlock})),
      .log = kHeader + Repeat(11, kEnqNak + text::kSendingCommand + text::kAwaitingAck + Line(text::kGot, 21)) +
             text::kEnd,
      .outcome = ExchangeOutcome::NotSent,  // NAK: the register refused every block
  });
  all.push_back({
      .name = "TenUnacknowledgedRequestsDoNot",
      .script = Join({Repeat(10, Join({kIdleThenRequest, {Reply{{kNak}}}})), kIdleThenRequest, kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({Times(11, Cat({{kEnq}, kRequestBlock})), {kAck, kEnq}}),
      .log = kHeader + Repeat(10, kEnqNak + text::kSendingCommand + text::kAwaitingAck + Line(text::kGot, 21)) +
             kEnqNak + kRequestAcked + kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      .name = "ElevenRefusedAnswersEndIt",
      .script = Repeat(11, Join({kIdleThenRequest, {Reply{{kAck}}, Reply{kAnswerBlockBadCheck}, Expect{{kNak}}}})),
      .result = ExchangeResult::Failed,
      .frame = kAnswer,  // the last answer whose count arrived
      .sent = Times(11, Cat({{kEnq}, kRequestBlock, {kNak}})),
      .log = kHeader + Repeat(11, kEnqNak + kRequestAcked + kAnswerLogBadCheck) + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  all.push_back({
      // A first byte other than STX fails the pass and is named nowhere in the log.
      .name = "ElevenAnswersNotStartingWithStxEndIt",
      .script = Repeat(11, Join({kIdleThenRequest, {Reply{{kAck, 0x33}}}})),
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = Times(11, Cat({{kEnq}, kRequestBlock})),
      .log = kHeader + Repeat(11, kEnqNak + kRequestAcked + text::kReceivingAnswer) + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  all.push_back({
      .name = "TenRefusedAnswersDoNot",
      .script = Join({Repeat(10, Join({kIdleThenRequest, {Reply{{kAck}}, Reply{kAnswerBlockBadCheck}, Expect{{kNak}}}})),
                      kIdleThenRequest, kAnswered, kFinalNak}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({Times(10, Cat({{kEnq}, kRequestBlock, {kNak}})), {kEnq}, kRequestBlock, {kAck, kEnq}}),
      .log = kHeader + Repeat(10, kEnqNak + kRequestAcked + kAnswerLogBadCheck) + kEnqNak + kRequestAcked +
             kAnswerLog + kEnqNak + text::kEnd,
  });
  all.push_back({
      // A register that keeps answering ENQ with ACK and a good answer: the exchange stops after
      // 16 accepted answers instead of running for ever. The answer stands, with a warning.
      .name = "EndlessAcceptedAnswersAreBounded",
      .script = Join({kIdleThenRequest, kAnswered, Repeat(40, Join({{Expect{{kEnq}}}, kAnswered}))}),
      .result = ExchangeResult::Ok,
      .frame = kAnswer,
      .sent = Cat({{kEnq}, kRequestBlock, {kAck}, Times(15, {kEnq, kAck})}),
      .log = kHeader + kEnqNak + kRequestAcked + kAnswerLog + Repeat(15, kEnqAck + kAnswerLog) + text::kEnd,
      .closing = ClosingFault::Repeated,
  });
  all.push_back({
      // The line goes away in the middle of the answer: the exchange ends at once, the bytes that
      // did not arrive are 0 in the frame.
      .name = "LostInTheMiddleOfTheAnswer",
      .script = Join({kIdleThenRequest, {Reply{{kAck, 0x02, 0x04, 0x11}}, Silence{1}, Hangup{}}}),
      .result = ExchangeResult::Failed,
      .frame = {0x04, 0x11, 0x00, 0x00, 0x00},
      .sent = Cat({{kEnq}, kRequestBlock}),
      .log = kHeader + kEnqNak + kRequestAcked + text::kReceivingAnswer + text::kGotStx + Line(text::kGotCount, 4) +
             Line(text::kGotByte, 17) + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,
  });
  all.push_back({
      .name = "LostWhileWaitingForTheRequestAck",
      .script = Join({kIdleThenRequest, {Hangup{}}}),
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = Cat({{kEnq}, kRequestBlock}),
      .log = kHeader + kEnqNak + text::kSendingCommand + text::kAwaitingAck + "\r\n" + text::kEnd,
      .outcome = ExchangeOutcome::MayHaveExecuted,  // the block is on the line: it may have arrived
  });
  all.push_back({
      .name = "LostWhileWaitingForTheEnqReply",
      .script = {Expect{{kEnq}}, Hangup{}},
      .result = ExchangeResult::Failed,
      .frame = {},
      .sent = {kEnq},
      .log = kHeader + text::kSentEnq + text::kEnd,
      .outcome = ExchangeOutcome::NotSent,
  });
  all.push_back({
      .name = "CountZeroBothWays",
      .script = {Expect{{kEnq}}, Reply{{kNak}}, Expect{{0x02, 0x00, 0x00}}, Reply{{kAck, 0x02, 0x00, 0x00}},
                 Expect{{kAck}}, Expect{{kEnq}}, Reply{{kNak}}},
      .result = ExchangeResult::Ok,
      .frame = {0x00},
      .sent = {kEnq, 0x02, 0x00, 0x00, kAck, kEnq},
      // Frame byte 1 is the canary here: 170.
      .log = Line(text::kCommand, 170) + Line(text::kTimeout, 3) + text::kData + "\r\n" + Line(text::kSpeed, 2) +
             Line(text::kPort, 1) + kEnqNak + kRequestAcked + text::kReceivingAnswer + text::kGotStx +
             Line(text::kGotCount, 0) + Line(text::kGotCheck, 0) + text::kCheckMatched + kEnqNak + text::kEnd,
      .request = {0x00},
  });
  all.push_back({
      // The search's probe: only a command code, so the data line ends right after its label.
      .name = "RequestOfCountOne",
      .script = {Expect{{kEnq}}, Reply{{kNak}}, Expect{{0x02, 0x01, 0x2B, 0x2A}}, Reply{{kAck, 0x02, 0x02, 0x2B, 0x00, 0x29}},
                 Expect{{kAck}}, Expect{{kEnq}}, Reply{{kNak}}},
      .result = ExchangeResult::Ok,
      .frame = {0x02, 0x2B, 0x00},
      .sent = {kEnq, 0x02, 0x01, 0x2B, 0x2A, kAck, kEnq},
      .log = Line(text::kCommand, 43) + Line(text::kTimeout, 3) + text::kData + "\r\n" + Line(text::kSpeed, 2) +
             Line(text::kPort, 1) + kEnqNak + kRequestAcked + text::kReceivingAnswer + text::kGotStx +
             Line(text::kGotCount, 2) + Line(text::kGotByte, 43) + Line(text::kGotByte, 0) +
             Line(text::kGotCheck, 41) + text::kCheckMatched + kEnqNak + text::kEnd,
      .request = {0x01, 0x2B},
  });
  for (Scenario& s : OutcomeScenarios()) all.push_back(std::move(s));
  all.push_back({
      .name = "SpeedCodeSevenNeverOpensThePort",
      .script = {},
      .result = ExchangeResult::BadSpeed,
      .frame = {},
      .sent = {},
      .log = Line(text::kCommand, 17) + Line(text::kTimeout, 3) + text::kData + "30, 0\r\n" + text::kEnd,
      .speed_code = 7,
      .closes = 0,
  });
  all.push_back({
      .name = "PortAbsent",
      .script = {},
      .result = ExchangeResult::NoPort,
      .frame = {},
      .sent = {},
      .log = kHeader + text::kCannotOpen + text::kEnd,
      .refuse_open = true,
      .closes = 0,
      .outcome = ExchangeOutcome::NotSent,
  });
  return all;
}

class ExchangeScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ExchangeScenario, RunsAsScripted) {
  const Scenario& s = GetParam();
  testing::TempDir dir;
  FakeClock clock(s.clock_start);
  ScriptedPort port(clock, s.script);
  if (s.refuse_open) port.RefuseOpen();
  LinkDevices devices{port, clock};
  ExchangeSettings settings;
  settings.LogPath = (dir / "downlev.log").string();
  settings.LogEnabled = true;
  const Frame request = FrameOf(s.request);
  Frame answer = FrameOf({});  // the canary: the exchange empties it first

  ExchangeReport report;
  const ExchangeResult result = Exchange(request, answer, 1, s.speed_code, settings, devices, &report);

  EXPECT_EQ(static_cast<int>(result), static_cast<int>(s.result));
  if (s.result == ExchangeResult::Ok) {
    EXPECT_EQ(report.outcome, ExchangeOutcome::Answered);
  } else if (s.outcome) {
    EXPECT_EQ(report.outcome, *s.outcome);
  }
  EXPECT_EQ(report.closing_fault, s.closing);
  EXPECT_EQ(answer, AnswerOf(s.frame));
  EXPECT_EQ(port.sent(), s.sent);
  EXPECT_EQ(port.closes(), s.closes);
  EXPECT_EQ(port.opens(), s.closes);
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(port.faults(), std::vector<std::string>{});
  EXPECT_EQ(dir.Read("downlev.log"), s.log);
  if (s.speed_code <= 6) {
    ASSERT_EQ(port.open_calls().size(), 1u);
    EXPECT_EQ(port.open_calls()[0], (std::pair<std::uint8_t, std::uint8_t>{1, s.speed_code}));
  } else {
    EXPECT_TRUE(port.open_calls().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Exchange, ExchangeScenario, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// Without logging the same exchange writes nothing at all.
TEST(Exchange, LogOffWritesNoFile) {
  testing::TempDir dir;
  FakeClock clock;
  ScriptedPort port(clock, Join({kIdleThenRequest, kAnswered, kFinalNak}));
  LinkDevices devices{port, clock};
  ExchangeSettings settings;
  settings.LogPath = (dir / "downlev.log").string();
  const Frame request = FrameOf(kRequest);
  Frame answer;
  EXPECT_EQ(Exchange(request, answer, 1, 2, settings, devices), ExchangeResult::Ok);
  EXPECT_FALSE(dir.Exists("downlev.log"));
  EXPECT_EQ(answer, AnswerOf(kAnswer));
}

// A log that cannot be had or written is the exchange's failure as a value, found before the
// port is opened: nothing goes on the line, and the report names the file and the operation.
TEST(Exchange, ALogThatFailsEndsTheExchangeAndSaysWhy) {
  testing::TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir / "full.log");
  struct Case {
    std::string path;
    files::FileOp op;
    int errno_value;
  };
  for (const Case& c : {Case{(dir / "full.log").string(), files::FileOp::Write, ENOSPC},
                        Case{(dir / "no-folder" / "downlev.log").string(), files::FileOp::Create, ENOENT}}) {
    FakeClock clock;
    ScriptedPort port(clock, Join({kIdleThenRequest, kAnswered, kFinalNak}));
    LinkDevices devices{port, clock};
    ExchangeSettings settings;
    settings.LogPath = c.path;
    settings.LogEnabled = true;
    const Frame request = FrameOf(kRequest);
  Frame answer;
    ExchangeReport report;
    EXPECT_EQ(Exchange(request, answer, 1, 2, settings, devices, &report), ExchangeResult::Failed) << c.path;
    ASSERT_TRUE(report.log_failure.has_value()) << c.path;
    EXPECT_EQ(report.log_failure->file, c.path);
    EXPECT_EQ(report.log_failure->op, c.op);
    EXPECT_EQ(report.log_failure->errno_value, c.errno_value);
    EXPECT_EQ(port.opens(), 0);
    EXPECT_TRUE(port.sent().empty());
  }
}

// The 50 ms pause comes between the answer's check byte and the ACK, and is the only delay; the
// request block is drained before the wait for its ACK.
TEST(Exchange, PausesBeforeTheAnswerAckAndDrainsTheRequest) {
  FakeClock clock;
  ScriptedPort port(clock, Join({kIdleThenRequest, kAnswered, kFinalNak}));
  LinkDevices devices{port, clock};
  ExchangeSettings settings;
  const Frame request = FrameOf(kRequest);
  Frame answer;
  EXPECT_EQ(Exchange(request, answer, 1, 2, settings, devices), ExchangeResult::Ok);
  EXPECT_EQ(clock.delays(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds{50}});
  EXPECT_EQ(port.drains(), std::vector<std::size_t>{1 + kRequestBlock.size()});
}

// No register at the default time-out: 24 time-outs of 4 ticks each when every wait starts on a
// tick boundary, 4.0 to 5.3 s of real time.
TEST(Exchange, NoRegisterTakesTwentyFourTimeOuts) {
  for (const std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0xFFFE}}) {
    FakeClock clock(start);
    ScriptedPort port(clock, {});
    LinkDevices devices{port, clock};
    ExchangeSettings settings;
    const Frame request = FrameOf(kRequest);
  Frame answer;
    EXPECT_EQ(Exchange(request, answer, 1, 2, settings, devices), ExchangeResult::Failed);
    EXPECT_EQ(clock.Elapsed(), 24 * 4 * FakeClock::kTickPeriod) << start;
  }
}

// The speed codes of the speed table open the port with that code; any other is result 4 before
// the port is touched.
TEST(Exchange, SpeedCodesOfTheSpeedTableOpenThePort) {
  for (int code = 0; code < 256; ++code) {
    FakeClock clock;
    ScriptedPort port(clock, {});
    LinkDevices devices{port, clock};
    ExchangeSettings settings;
    settings.TimeoutTicks = 0;
    Frame answer;
    const auto speed_code = static_cast<std::uint8_t>(code);
    const ExchangeResult result = Exchange(FrameOf(kRequest), answer, 1, speed_code, settings, devices);
    if (code <= 6) {
      EXPECT_EQ(result, ExchangeResult::Failed) << code;
      ASSERT_EQ(port.open_calls().size(), 1u) << code;
      EXPECT_EQ(port.open_calls()[0].second, speed_code);
    } else {
      EXPECT_EQ(result, ExchangeResult::BadSpeed) << code;
      EXPECT_TRUE(port.open_calls().empty()) << code;
    }
  }
}

// Count 255 both ways: the request block goes out whole, the answer fills all 256 bytes.
TEST(Exchange, CountTwoHundredFiftyFiveBothWays) {
  Bytes request(256);
  request[0] = 255;
  Bytes answer(256);
  answer[0] = 255;
  for (int i = 1; i < 256; ++i) {
    request[i] = static_cast<std::uint8_t>(i * 7);
    answer[i] = static_cast<std::uint8_t>(255 - i);
  }
  answer[1] = request[1];  // an answer carries its request's code
  auto block = [](const Bytes& frame) {
    Bytes b = {kStx};
    std::uint8_t check = 0;
    for (std::uint8_t x : frame) {
      b.push_back(x);
      check ^= x;
    }
    b.push_back(check);
    return b;
  };
  FakeClock clock;
  ScriptedPort port(clock, {Expect{{kEnq}}, Reply{{kNak}}, Expect{block(request)}, Reply{{kAck}}, Reply{block(answer)},
                            Expect{{kAck}}, Expect{{kEnq}}, Reply{{kNak}}});
  LinkDevices devices{port, clock};
  ExchangeSettings settings;
  Frame answer_frame;
  EXPECT_EQ(Exchange(FrameOf(request), answer_frame, 1, 6, settings, devices), ExchangeResult::Ok);
  EXPECT_EQ(answer_frame, AnswerOf(answer));
  EXPECT_EQ(port.sent().size(), 1 + 258 + 2u);
  EXPECT_EQ(port.faults(), std::vector<std::string>{});
  EXPECT_TRUE(port.done());
}

// The answer cut off after each of its bytes in turn: the exchange ends with result 1 after the
// ENQ limit, closes the port once, and the frame holds what arrived, 0 for the rest.
TEST(Exchange, AnswerCutAfterEveryByte) {
  for (std::size_t cut = 0; cut < kAnswerBlock.size(); ++cut) {
    FakeClock clock;
    Script script = kIdleThenRequest;
    script.push_back(Reply{{kAck}});
    script.push_back(Reply{Bytes(kAnswerBlock.begin(), kAnswerBlock.begin() + static_cast<std::ptrdiff_t>(cut))});
    ScriptedPort port(clock, script);
    LinkDevices devices{port, clock};
    ExchangeSettings settings;
    const Frame request = FrameOf(kRequest);
  Frame answer;

    EXPECT_EQ(Exchange(request, answer, 1, 2, settings, devices), ExchangeResult::Failed) << cut;
    EXPECT_EQ(port.opens(), 1) << cut;
    EXPECT_EQ(port.closes(), 1) << cut;
    // The first pass, then four ENQs that get no reply.
    EXPECT_EQ(port.sent(), Cat({{kEnq}, kRequestBlock, {kEnq, kEnq, kEnq, kEnq}})) << cut;
    Bytes head;  // nothing of the answer: the frame stays empty
    if (cut >= 2) {
      head = {0x04, 0, 0, 0, 0};
      for (std::size_t k = 1; k <= 4 && k + 1 < cut; ++k) head[k] = kAnswerBlock[k + 1];
    }
    EXPECT_EQ(answer, AnswerOf(head)) << cut;
    // Within limits: at most 101 + 5 waits for the answer and 24 for the ENQs, 4 ticks each.
    EXPECT_LE(clock.Elapsed(), (101 + 5 + 24) * 4 * FakeClock::kTickPeriod) << cut;
  }
}

}  // namespace
}  // namespace mirto::link
