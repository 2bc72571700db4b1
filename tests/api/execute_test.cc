// Device::Execute over a scripted port and a fake clock: the strict input rules refuse before
// anything is sent, the lenient rules are the batch run's, and each kind of failed exchange
// gives its own reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirto/port.hpp"
#include "api/exchange_scripts.h"
#include "api/log_decoding.h"
#include "mirto/mirto.hpp"
#include "support/fake_clock.h"
#include "support/pty_pair.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"

namespace mirto {
namespace {

using testing::Block;
using testing::Bytes;
using testing::Exchanged;
using testing::Expect;
using testing::FakeClock;
using testing::Hangup;
using testing::Join;
using testing::kAck;
using testing::kEnq;
using testing::kNak;
using testing::Repeat;
using testing::Reply;
using testing::Rig;
using testing::Script;
using testing::ScriptedPort;
using testing::Silence;

// 0x11 with password 30: written out, so the check byte is not computed by the code under test.
const Bytes kStatusRequestBlock = {0x02, 0x05, 0x11, 0x1E, 0x00, 0x00, 0x00, 0x0A};
// The frame without STX and check byte, as Exchanged takes it; Block turns it into the same bytes
// as kStatusRequestBlock. The count 5 covers the code and the four password bytes.
const Bytes kStatusRequest = {0x05, 0x11, 0x1E, 0x00, 0x00, 0x00};
// The shortest complete answer: a count of 2, the request's code and error code 0, with no fields.
const Bytes kShortAnswer = {0x02, 0x11, 0x00};
const Bytes kShortAnswer12 = {0x02, 0x12, 0x00};  // an answer carries its request's code
// 0xFC (a request of the code alone) answered with six numbers and the text "Аб,ё12345" in
// Windows-1251: C0 E1 2C B8 31 32 33 34 35 (nine bytes: a text by the width rule).
const Bytes kDeviceTypeRequest = {0x01, 0xFC};
// The count 0x11 is 17: code, error code, six one-byte numbers and nine bytes of text.
const Bytes kDeviceTypeAnswer = {0x11, 0xFC, 0x00, 1, 2, 3, 4, 5, 6, 0xC0, 0xE1, 0x2C, 0xB8, '1', '2', '3', '4', '5'};

// The answer's count of 7 covers code, error code and five data bytes: FF is 255, 41 42 print as
// "A.B", and FF FF is 65535. The remaining fields of the layout have no bytes left.
TEST(ExecuteTest, TheRequestBlockIsTheBatchRunsAndTheAnswerComesTyped) {
  Rig rig({Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kAck}},
           Reply{Block({0x07, 0x11, 0x00, 0xFF, 0x41, 0x42, 0xFF, 0xFF})}, Expect{{kAck}}, Expect{{kEnq}},
           Reply{{kNak}}});
  auto outcome = rig.device->Execute(0x11, std::string_view("30"));
  const CommandResult result = std::get<CommandResult>(outcome);
  ASSERT_TRUE(result.ok()) << result.reason;
  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty list. The same holds wherever this pair appears below.
  EXPECT_TRUE(rig.port.faults().empty()) << rig.port.faults().front();
  EXPECT_EQ(result.error_code, 0);
  // Fields past the answer's count read as 0; the last field of 0x11 is optional.
  ASSERT_EQ(result.fields.size(), 30u);
  EXPECT_EQ(std::get<std::int64_t>(result.fields[0]), 255);
  EXPECT_EQ(std::get<std::string>(result.fields[1]), "A.B");
  EXPECT_EQ(std::get<std::int64_t>(result.fields[2]), 0xFFFF);
  EXPECT_EQ(std::get<std::int64_t>(result.fields[3]), 0);
  EXPECT_EQ(result.answer_line.substr(0, 19), "11,00,255,A.B,65535");
  // The port is opened for the command and closed again after it; the Device does not keep it
  // between commands.
  EXPECT_EQ(rig.port.opens(), 1);
  EXPECT_EQ(rig.port.closes(), 1);
}

TEST(ExecuteTest, FieldsAreJoinedWithTheirCommasEscaped) {
  // 0x12: password, 1 byte, a 20-byte text: "a,b/c" travels as those five bytes.
  Bytes request = {0x1A, 0x12, 0x1E, 0x00, 0x00, 0x00, 0x01, 'a', ',', 'b', '/', 'c'};
  // The text field has a fixed width and is filled up with zeros. The whole frame is 27 bytes: the
  // count byte, then 26 for the code, four password bytes, one number and 20 of text.
  request.resize(0x1B, 0x00);
  Rig rig(Exchanged(request, kShortAnswer12));
  const std::vector<std::string> fields = {"30", "1", "a,b/c"};
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x12, fields));
  EXPECT_TRUE(result.ok()) << result.reason;
  EXPECT_TRUE(rig.port.faults().empty()) << rig.port.faults().front();
  // The escape character is itself escaped: "," becomes "/," and "/" becomes "//". That lets the
  // line be split back into the same three fields.
  EXPECT_EQ(LineFromFields(fields), "30,1,a/,b//c");
}

TEST(ExecuteTest, CyrillicTextsGoOutInTheRegistersCodePage) {
  // "Ёж №1" in Windows-1251: A8 E6 20 B9 31.
  Bytes request = {0x1A, 0x12, 0x1E, 0x00, 0x00, 0x00, 0x01, 0xA8, 0xE6, 0x20, 0xB9, 0x31};
  request.resize(0x1B, 0x00);
  // One script serves both commands in turn, so the second Execute takes up where the first one
  // stopped.
  Rig rig(Join({Exchanged(request, kShortAnswer12), Exchanged(kDeviceTypeRequest, kDeviceTypeAnswer)}));
  const CommandResult sent = std::get<CommandResult>(rig.device->Execute(0x12, std::string_view("30,1,Ёж №1")));
  EXPECT_TRUE(sent.ok()) << sent.reason;
  // The answer's text (layout 0xFC, the rest of the answer) comes back as UTF-8, its comma
  // escaped in the line.
  const CommandResult answered = std::get<CommandResult>(rig.device->Execute(0xFC, std::string_view("")));
  EXPECT_TRUE(answered.ok()) << answered.reason;
  EXPECT_TRUE(rig.port.faults().empty()) << rig.port.faults().front();
  ASSERT_EQ(answered.fields.size(), 7u) << answered.answer_line;
  // The nine bytes C0 E1 2C B8 31 to 35 come back as nine characters. The comma is bare in the
  // typed field and escaped in the line checked next.
  EXPECT_EQ(std::get<std::string>(answered.fields.at(6)), "Аб,ё12345");
  EXPECT_EQ(answered.answer_line, "FC,00,1,2,3,4,5,6,Аб/,ё12345");
}

TEST(ExecuteTest, InCodePage866TheLineAndTheAnswerAreTheFilesBytes) {
  // The same exchange as above, the line and the answer in code page 866 as in.dat and out.dat
  // hold them ("Ёж №1" is F0 A6 20 FC 31 there). As UTF-8 those bytes would be refused.
  Bytes request = {0x1A, 0x12, 0x1E, 0x00, 0x00, 0x00, 0x01, 0xA8, 0xE6, 0x20, 0xB9, 0x31};
  request.resize(0x1B, 0x00);
  DeviceOptions options;
  options.encoding = TextEncoding::Cp866;
  Rig rig(Join({Exchanged(request, kShortAnswer12), Exchanged(kDeviceTypeRequest, kDeviceTypeAnswer)}), options);
  // The literal is split before the 1 because a hexadecimal escape takes in as many digits as
  // follow it: "\xFC1" would be read as one number too large for a char.
  const std::string line = "30,1,\xF0\xA6 \xFC" "1";
  const CommandResult sent = std::get<CommandResult>(rig.device->Execute(0x12, std::string_view(line)));
  EXPECT_TRUE(sent.ok()) << sent.reason;
  const CommandResult answered = std::get<CommandResult>(rig.device->Execute(0xFC, std::string_view("")));
  EXPECT_TRUE(answered.ok()) << answered.reason;
  EXPECT_TRUE(rig.port.faults().empty()) << rig.port.faults().front();
  // The register answered in Windows-1251, so C0 E1 2C B8 is converted to 80 A1 2C F1, the same
  // letters in code page 866.
  EXPECT_EQ(std::get<std::string>(answered.fields.at(6)), "\x80\xA1,\xF1" "12345");
  EXPECT_EQ(answered.answer_line, "FC,00,1,2,3,4,5,6,\x80\xA1/,\xF1" "12345");

  // The default encoding is UTF-8. There F0 opens a sequence of four bytes, and the blank after A6
  // breaks it, so the line is refused and the empty script is not touched.
  Rig utf8({});
  const auto refused = utf8.device->Execute(0x12, std::string_view(line));
  ASSERT_TRUE(std::holds_alternative<InputError>(refused));
  EXPECT_EQ(std::get<InputError>(refused).kind, InputError::Kind::NotUtf8);
}

// Each: nothing is sent, and the message names the field and what is wrong.
struct BadInput {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  std::uint8_t code;
  // A std::string and not a C string, because one case carries a NUL in the middle of its line.
  std::string line;
  // Counted from 1; 0 stands for an error of the whole command, such as an unknown code or an
  // overlong line.
  int field;
  const char* message;
  bool lenient_too = false;  // refused under the batch run's rules as well
};

class StrictInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(StrictInputTest, RefusedBeforeAnythingIsSent) {
  const BadInput& c = GetParam();
  for (const bool lenient : {false, true}) {
    // Most of these inputs are accepted under the lenient rules, so only the cases marked
    // lenient_too are run a second time.
    if (lenient && !c.lenient_too) continue;
    DeviceOptions options;
    options.lenient = lenient;
    // The script is empty, since no traffic is expected: the checks below want the port unopened
    // and nothing sent.
    Rig rig({}, options);
    auto outcome = rig.device->Execute(c.code, std::string_view(c.line));
    const auto* error = std::get_if<InputError>(&outcome);
    ASSERT_NE(error, nullptr) << "accepted, lenient " << lenient;
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->field, c.field);
    EXPECT_EQ(rig.port.opens(), 0);
    EXPECT_TRUE(rig.port.sent().empty());
  }
}

// The limits can be worked out: 1099511627776 is 2 to the 40th, one more than five bytes hold, and
// a byte takes -128 to 255. Text is measured in the register's code page, so 21 letters Ж count as
// 21 bytes although they are 42 in UTF-8. "30," counts as two fields, the second of them empty. A
// field that is missing is reported under the number it would have had.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictInputTest,
    ::testing::Values(
        BadInput{"TrailingBlank", 0x11, "12 ", 1, "field 1: \"12 \" is not a number"},
        BadInput{"LeadingBlank", 0x11, " 12", 1, "field 1: \" 12\" is not a number"},
        BadInput{"Hexadecimal", 0x11, "0x10", 1, "field 1: \"0x10\" is not a number"},
        BadInput{"ExponentWithoutDigits", 0x11, "1e", 1, "field 1: \"1e\" is not a number"},
        BadInput{"PointWithoutDigits", 0x01, "30,1.", 2, "field 2: \"1.\" is not a number"},
        BadInput{"ByteTooBig", 0x01, "30,256", 2, "field 2: \"256\" does not fit in 1 byte"},
        BadInput{"ByteTooSmall", 0x01, "30,-129", 2, "field 2: \"-129\" does not fit in 1 byte"},
        BadInput{"ExponentTooBig", 0x11, "5e9", 1, "field 1: \"5e9\" does not fit in 4 bytes"},
        BadInput{"FiveBytesTooBig", 0x1C, "30,1099511627776", 2, "field 2: \"1099511627776\" does not fit in 5 bytes"},
        BadInput{"TextTooLong", 0x12, "30,1,123456789012345678901", 3,
                 "field 3: the text is 21 bytes long, the field holds 20"},
        BadInput{"CyrillicTooLong", 0x12, "30,1,ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ", 3,
                 "field 3: the text is 21 bytes long, the field holds 20"},
        BadInput{"UnknownCode", 0x00, "", 0, "unknown command code 0x00"},
        BadInput{"TooManyFields", 0x11, "30,1", 2, "too many fields: command 0x11 takes 1, the line has 2"},
        BadInput{"TooFewFields", 0x01, "30", 2, "too few fields: command 0x01 takes 2, the line has 1"},
        BadInput{"NoFieldForAPassword", 0x11, "", 1, "too few fields: command 0x11 takes 1, the line has 0"},
        BadInput{"TableValueMissing", 0x1E, "30,2,3,2", 5, "too few fields: command 0x1E takes 5, the line has 4"},
        BadInput{"OneFieldShortAfterAnEmptyOne", 0x12, "30,", 3, "too few fields: command 0x12 takes 3, the line has 2"},
        // Written as one byte and read back as another: box drawing, signs, the no-break space.
        BadInput{"BoxDrawingBecomesALetter", 0x12, "30,1,a╬b", 3, "field 3: \"╬\" would come back from the register as \"О\""},
        BadInput{"DoubleLineBecomesALetter", 0x12, "30,1,═", 3, "field 3: \"═\" would come back from the register as \"Н\""},
        BadInput{"DegreeBecomesALetter", 0x12, "30,1,20°", 3, "field 3: \"°\" would come back from the register as \"ш\""},
        BadInput{"RootBecomesALetter", 0x12, "30,1,√2", 3, "field 3: \"√\" would come back from the register as \"ы\""},
        BadInput{"NoBreakSpaceBecomesALetter", 0x12, "30,1,a\u00A0b", 3,
                 "field 3: \"\u00A0\" would come back from the register as \"я\""},
        BadInput{"FrameCornerBecomesYo", 0x12, "30,1,╕", 3, "field 3: \"╕\" would come back from the register as \"ё\""},
        BadInput{"CtrlZBecomesABlank", 0x12, "30,1,a\x1A", 3, "field 3: \"\\x1A\" would come back from the register as \" \""},
        BadInput{"NulByte", 0x12, std::string("30,1,a\0b", 8), 3, "field 3: a NUL byte is not allowed"},
        BadInput{"NotInCodePage", 0x12, "30,1,5 €", 3,
                 "field 3: U+20AC is not a character the register can hold (code page 866)", true},
        BadInput{"InvalidUtf8", 0x12, "30,1,\xC3(", 3, "field 3: not valid UTF-8", true},
        BadInput{"LineTooLong", 0x12, std::string(256, '1'), 0, "the line is 256 characters long, at most 255", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the last accepted values beside the refused ones above: 255 and -128 for one byte,
// 4294967295 for four, and texts of exactly 20 bytes. A sign, a fraction with an exponent and an
// empty field pass as well.
TEST(StrictInputTest, ValuesAtTheEdgesPass) {
  struct Case {
    std::uint8_t code;
    const char* line;
  };
  for (const Case& c : {Case{0x01, "30,255"}, Case{0x01, "30,-128"}, Case{0x01, "+30,2.5e0"}, Case{0x11, "4294967295"},
                        Case{0x12, "30,,12345678901234567890"}, Case{0x12, "30,1,Ёё№ЖжЯя"},
                        Case{0x12, "30,1,"}, Case{0x12, "30,1,ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ"},
                        Case{0x14, "30,1,2,150"}, Case{0xFC, ""}}) {
    DeviceOptions options;
    // The script is empty, so a command that passes the input rules goes on to fail on the line,
    // and zero ticks make that quick. Only the kind of outcome is checked, not its success.
    options.timeout_ticks = 0;
    Rig rig({}, options);
    auto outcome = rig.device->Execute(c.code, std::string_view(c.line));
    EXPECT_TRUE(std::holds_alternative<CommandResult>(outcome))
        << c.line << ": " << std::get<InputError>(outcome).message;
  }
}

TEST(LenientInputTest, TheBatchRunsRulesSendWhatTheyRead) {
  // "12 " reads as 0, 300 keeps its low byte 0x2C, the text is cut at 20 bytes.
  Bytes request = {0x1A, 0x12, 0x00, 0x00, 0x00, 0x00, 0x2C};
  for (char c = 'a'; c < 'a' + 20; ++c) request.push_back(static_cast<std::uint8_t>(c));
  DeviceOptions options;
  options.lenient = true;
  Rig rig(Exchanged(request, kShortAnswer12), options);
  // 26 letters are given for a field of 20, so only a to t go out. The fourth value, 9, is beyond
  // the command's three fields and is dropped without an error.
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x12, std::string_view("12 ,300,abcdefghijklmnopqrstuvwxyz,9")));
  EXPECT_TRUE(result.ok()) << result.reason;
  EXPECT_TRUE(rig.port.faults().empty()) << rig.port.faults().front();
}

// The 0x2E answer with size S (count 2 + 40 + 1 + 1 + 2S bytes).
Bytes FieldStructureAnswer(std::uint8_t size) {
  // The count must fit in one byte, so size may be at most 105: 44 + 210 = 254. For a size of 5
  // the count is 54 and the whole frame 55 bytes.
  Bytes answer = {static_cast<std::uint8_t>(44 + 2 * size), 0x2E, 0x00};
  // Count, code and error code are three bytes; growing the frame to 43 adds the 40 blanks of the
  // first field.
  answer.resize(43, 0x20);
  answer.push_back(0x01);  // a text field? whatever the register says; only S matters here
  answer.push_back(size);
  answer.resize(answer.size() + 2u * size, 0x00);
  return answer;
}

TEST(TableWriteTest, TheValueIsCheckedAgainstTheSizeTheRegisterReports) {
  // 0x2E with password 30, table 2, field 2 (the row is dropped); the register says 5 bytes.
  const Bytes query = {0x07, 0x2E, 0x1E, 0x00, 0x00, 0x00, 0x02, 0x02};
  {
    // The reported size also decides how the value is read. A field of 5 bytes is taken as a
    // number, so letters are refused as not being one; the field of 12 bytes further down is taken
    // as text.
    Rig rig(Exchanged(query, FieldStructureAnswer(5)));
    auto outcome = rig.device->Execute(0x1E, std::string_view("30,2,1,2,ABCDEF"));
    ASSERT_TRUE(std::holds_alternative<InputError>(outcome)) << std::get<CommandResult>(outcome).reason;
    EXPECT_EQ(std::get<InputError>(outcome).message, "field 5: \"ABCDEF\" is not a number");
    // The query's exchange ran to its closing NAK before the value was refused, so the register is
    // not left with an unfinished exchange.
    EXPECT_TRUE(rig.port.done());
    EXPECT_EQ(rig.port.opens(), 1);  // the query only
  }
  {
    Rig rig(Exchanged(query, FieldStructureAnswer(12)));
    auto outcome = rig.device->Execute(0x1E, std::string_view("30,2,1,2,ABCDEFGHIJKLM"));
    ASSERT_TRUE(std::holds_alternative<InputError>(outcome));
    EXPECT_EQ(std::get<InputError>(outcome).message, "field 5: the text is 13 bytes long, the field holds 12");
  }
  {
    // A query the register refuses leaves the size unknown: the write is not sent.
    Rig rig(Exchanged(query, {0x02, 0x2E, 0x02}));
    // The query's exchange itself succeeds and brings error code 0x02 back. The result takes that
    // code over, but the command as a whole is not ok because the write was held back.
    const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x1E, std::string_view("30,2,1,2,7")));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error_code, 0x02);
    EXPECT_EQ(result.reason, "field size query 0x2E: the register answered error code 0x02");
    EXPECT_EQ(result.outcome, Outcome::NotSent);
    // The one request counted is the query, although the outcome says NotSent: the outcome speaks
    // of the write, the counts of the traffic.
    EXPECT_EQ(result.counts, (ExchangeCounts{.requests_sent = 1, .answers_accepted = 1}));  // the query's
    EXPECT_EQ(rig.port.opens(), 1);
  }
  for (const bool lenient : {false, true}) {
    // A query that fails on the line: the command is not sent, under either rules.
    DeviceOptions options;
    options.lenient = lenient;
    options.timeout_ticks = 0;
    // With an empty script the register is silent, so the query ends at its first ENQ.
    Rig rig({}, options);
    const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x1F, std::string_view("30,2,1,2")));
    EXPECT_EQ(result.result, ExchangeResult::Failed);
    // The result carries the code of the command that was asked for, not of the query that failed;
    // the reason names the query.
    EXPECT_EQ(result.code, 0x1F);
    EXPECT_EQ(result.failure, Failure::NoReplyToEnq);
    EXPECT_EQ(result.reason, "field size query 0x2E: no reply to ENQ");
    EXPECT_EQ(rig.port.opens(), 1);
  }
  {
    // Within the size: the write follows, 9 + S bytes.
    Bytes write = {0x15, 0x1E, 0x1E, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 'A', 'B', 'C'};
    write.resize(0x16, 0x00);
    Rig rig(Join({Exchanged(query, FieldStructureAnswer(12)), Exchanged(write, {0x02, 0x1E, 0x00})}));
    const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x1E, std::string_view("30,2,1,2,ABC")));
    EXPECT_TRUE(result.ok()) << result.reason;
    EXPECT_TRUE(rig.port.faults().empty()) << rig.port.faults().front();
  }
}

// A log file with a sink beside it: what the sink took is what the file reads back as.
struct LogAndSink {
  // Fills in the options, so it must be built before the Device that copies them. The sink holds
  // this object's address: the object may not be moved and must outlive the Device, as it does
  // when declared before the Rig.
  explicit LogAndSink(DeviceOptions& options) {
    options.log_path = (dir / "exchange.log").string();
    options.log_sink = [this](const LogEntry& entry) { live.push_back(entry); };
  }
  // Reads the file afresh on each call. If the log cannot be decoded, DecodeLog returns a message
  // instead of entries and std::get throws.
  [[nodiscard]] std::vector<LogEntry> Decoded() {
    auto decoded = DecodeLog((dir / "exchange.log").string());
    return std::get<std::vector<LogEntry>>(decoded);
  }
  testing::TempDir dir;
  std::vector<LogEntry> live;
};

struct FailureCase {
  const char* name;
  // Both sides of the line up to the point of failure. When the script runs out the register is
  // silent, so an empty script is a register that does not answer.
  Script script;
  Failure failure;
  const char* reason;
  // NotSent is the default because a failure before the register took the request needs no more;
  // cases that fail after its ACK say MayHaveExecuted.
  Outcome outcome = Outcome::NotSent;
  int ExchangeCounts::*counted = nullptr;  // the count that the reason says in words
  // The expected value of that count. It is left at 0 where counted is null and is not compared
  // then.
  int times = 0;
};

class FailureReasonTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureReasonTest, FromTheExchangesOwnCounts) {
  const FailureCase& c = GetParam();
  DeviceOptions options;
  // Zero ticks keep the cases with 11 or 16 rounds short.
  options.timeout_ticks = 0;
  LogAndSink heard(options);
  Rig rig(c.script, options);
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  EXPECT_EQ(result.result, ExchangeResult::Failed);
  EXPECT_EQ(result.failure, c.failure);
  EXPECT_EQ(result.reason, c.reason);
  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_TRUE(result.warning.empty());
  EXPECT_FALSE(result.error_code.has_value());
  EXPECT_TRUE(result.fields.empty());
  // However the exchange fails, a port that was opened is closed again, even after a hang-up.
  EXPECT_EQ(rig.port.closes(), rig.port.opens());
  if (c.counted != nullptr) {
    // The member access c.counted binds before the .* operator, so this reads the count that
    // c.counted points at.
    EXPECT_EQ(result.counts.*c.counted, c.times);
  }
  // The sink must have been told the same entries in the same order as the log file gives back, in
  // failed exchanges too.
  EXPECT_EQ(heard.live, heard.Decoded());
}

// One attempt in which the register answers the request block with NAK. The next attempt begins
// again with ENQ instead of just repeating the block.
const Script kRefusedPass = {Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kNak}}};
// After a wrong check byte the host answers NAK and goes back to ENQ, which gives the register a
// chance to repeat.
const Script kBadCheckPass = {Expect{{kEnq}},  Reply{{kNak}},
                              Expect{kStatusRequestBlock}, Reply{{kAck}},
                              Reply{{0x02, 0x02, 0x11, 0x00, 0x00}},  // check should be 0x13
                              Expect{{kNak}}};
// The count promises two bytes and a check, but the check does not come. The host sends nothing
// back in this case, so the script has no NAK to expect.
const Script kCutPass = {Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kAck}},
                         Reply{{0x02, 0x02, 0x11, 0x00}}};  // no check byte
// The block is sound and its check byte right, but it carries code 0x12 where 0x11 was asked. It
// is refused with NAK all the same.
const Script kOtherCodePass = {Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kAck}},
                               Reply{Block({0x02, 0x12, 0x00})}, Expect{{kNak}}};
// An ACK to the ENQ means that the register still has an answer to deliver. The host takes it and
// acknowledges it, and then has to ask again whether anything is left.
const Script kAcceptedAgain = {Expect{{kEnq}}, Reply{{kAck}}, Reply{Block(kShortAnswer)}, Expect{{kAck}}};

// The repeat numbers are the limits at which the Device gives up: 4 replies to ENQ that are
// neither ACK nor NAK, 11 attempts at a request or its answer, 16 answers taken. An ACK to the
// request is the dividing line for the outcome: before it the result is NotSent, after it
// MayHaveExecuted. In TwoDifferentAnswers the repeated block has error code 1 where the first had
// 0, so neither can be believed.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureReasonTest,
    ::testing::Values(
        FailureCase{"Silent", {}, Failure::NoReplyToEnq, "no reply to ENQ"},
        FailureCase{"Noise", Repeat(4, {Expect{{kEnq}}, Reply{{0x33}}}), Failure::BadReplyToEnq,
                    "unexpected reply to ENQ 4 times", Outcome::NotSent, &ExchangeCounts::enq_other_replies, 4},
        FailureCase{"RequestRefused", Repeat(11, kRefusedPass), Failure::RequestRefused, "request refused 11 times",
                    Outcome::NotSent, &ExchangeCounts::requests_refused, 11},
        FailureCase{"BadCheck", Repeat(11, kBadCheckPass), Failure::AnswerCheckWrong,
                    "answer check byte wrong 11 times: may have been executed", Outcome::MayHaveExecuted,
                    &ExchangeCounts::answers_bad_check, 11},
        FailureCase{"CutAnswer", Repeat(11, kCutPass), Failure::AnswerIncomplete,
                    "answer incomplete 11 times: may have been executed", Outcome::MayHaveExecuted,
                    &ExchangeCounts::answers_incomplete, 11},
        FailureCase{"AnotherCommandsCode", Repeat(11, kOtherCodePass), Failure::AnswerNotFitting,
                    "answer not to this command 11 times: may have been executed", Outcome::MayHaveExecuted,
                    &ExchangeCounts::answers_not_fitting, 11},
        FailureCase{"TwoDifferentAnswers",
                    {Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kAck}},
                     Reply{Block(kShortAnswer)}, Expect{{kAck}}, Expect{{kEnq}}, Reply{{kAck}},
                     Reply{Block({0x02, 0x11, 0x01})}, Expect{{kAck}}},
                    Failure::AnswersDiffer, "two different answers to one request: may have been executed",
                    Outcome::MayHaveExecuted},
        FailureCase{"AcknowledgedThenSilent",
                    {Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kAck}}},
                    Failure::NoReplyToEnq, "no reply to ENQ: may have been executed", Outcome::MayHaveExecuted},
        FailureCase{"StaleAnswer", {Expect{{kEnq}}, Reply{{kAck}}, Reply{Block(kShortAnswer)}, Expect{{kAck}},
                                    Expect{{kEnq}}, Reply{{kNak}}},
                    Failure::StaleAnswer,
                    "stale answer: the register sent an answer from before, the request was not sent"},
        FailureCase{"AnswersForEver", Repeat(16, kAcceptedAgain), Failure::StaleAnswerLimit,
                    "stale-answer limit: the register sent 16 answers", Outcome::NotSent,
                    &ExchangeCounts::answers_accepted, 16},
        FailureCase{"HangUp", {Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kAck}},
                               Reply{{0x02, 0x02}}, Hangup{}},
                    Failure::DeviceLost, "device lost: /dev/scripted: may have been executed", Outcome::MayHaveExecuted}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the register's answer to this request is in, a closing handshake that does not end with
// its NAK is a warning beside the answer, never a failure.
struct WarningCase {
  const char* name;
  Script closing;  // after the answer was acknowledged
  // The exact text expected; an empty one means a closing that went as it should.
  const char* warning;
};

class ClosingWarningTest : public ::testing::TestWithParam<WarningCase> {};

TEST_P(ClosingWarningTest, TheAnswerStands) {
  const WarningCase& c = GetParam();
  DeviceOptions options;
  options.timeout_ticks = 0;
  LogAndSink heard(options);
  // The fixed part brings a complete answer and its ACK, so what differs between cases is only
  // what follows the answer.
  Rig rig(Join({{Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kAck}}, Reply{Block(kShortAnswer)},
                 Expect{{kAck}}},
                c.closing}),
          options);
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  // A result that is Ok with an empty reason keeps callers from repeating a command that has
  // already been carried out.
  EXPECT_EQ(result.result, ExchangeResult::Ok) << result.reason;
  EXPECT_EQ(result.outcome, Outcome::Answered);
  EXPECT_EQ(result.answer_line, "11,00");
  EXPECT_EQ(result.warning, c.warning);
  EXPECT_TRUE(result.reason.empty());
  EXPECT_EQ(rig.port.closes(), rig.port.opens());
  EXPECT_EQ(heard.live, heard.Decoded());
}

// The answer of the fixed part counts too, so 15 repeats make the 16 that the warning speaks of.
// Damaged repeats are given up after 11, as in a failed exchange, but here the first answer is
// already in hand.
INSTANTIATE_TEST_SUITE_P(
    Table, ClosingWarningTest,
    ::testing::Values(
        WarningCase{"ClosedByNak", {Expect{{kEnq}}, Reply{{kNak}}}, ""},
        WarningCase{"NoReply", {}, "answered, but the closing ENQ got no reply"},
        WarningCase{"OtherBytes", Repeat(4, {Expect{{kEnq}}, Reply{{0x33}}}),
                    "answered, but the closing ENQ got other bytes"},
        WarningCase{"DeviceGone", {Expect{{kEnq}}, Hangup{}},
                    "answered, but the device was lost before the closing ENQ was answered: /dev/scripted"},
        WarningCase{"AnswerForEver", Repeat(15, kAcceptedAgain),
                    "answered, but the register kept sending its answer (16 times)"},
        WarningCase{"DamagedRepeats",
                    Repeat(11, {Expect{{kEnq}}, Reply{{kAck}}, Reply{{0x02, 0x02, 0x11, 0x00, 0x00}}, Expect{{kNak}}}),
                    "answered, but the register kept sending its answer damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailureReasonTest, ALogThatCannotBeWrittenIsAFailureNotAnExit) {
  testing::TempDir dir;
  // /dev/full opens like any file and fails each write with ENOSPC. The link gives it a name
  // inside the test's directory, so the log opens and only writing to it fails.
  std::filesystem::create_symlink("/dev/full", dir / "full.log");
  DeviceOptions options;
  options.log_path = (dir / "full.log").string();
  Rig rig({}, options);
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  EXPECT_EQ(result.result, ExchangeResult::Failed);
  EXPECT_EQ(result.failure, Failure::LogFailed);
  EXPECT_EQ(result.reason, "exchange log " + options.log_path + ": cannot write: No space left on device");
  ASSERT_TRUE(result.log_error.has_value());
  EXPECT_EQ(result.log_error->path, options.log_path);
  EXPECT_EQ(result.log_error->operation, LogError::Operation::Write);
  EXPECT_EQ(result.log_error->system_error, ENOSPC);
  // The log is written before the port is opened, so a log that fails keeps the command off the
  // line altogether.
  EXPECT_EQ(rig.port.opens(), 0);
}

// A log on a device that takes nothing (a terminal whose far end reads nothing) is waited for; the
// Device's Cancel ends that wait, and the command fails with the log's error, nothing sent.
TEST(FailureReasonTest, CancelEndsTheWaitForALogDeviceThatTakesNothing) {
  testing::PtyPair log;
  ASSERT_TRUE(log.ok());
  // O_NONBLOCK makes a write to the full terminal return an error instead of blocking this test,
  // and O_NOCTTY keeps it from becoming the process's controlling terminal.
  const int fill = open(log.slave_path().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fill, 0);
  // Until it takes nothing for a while: the kernel moves written bytes on to the far end's
  // buffer a little later, which makes room once more.
  const std::string chunk(4096, 'x');
  pollfd room = {fill, POLLOUT, 0};
  for (int round = 0; round < 100; ++round) {
    // Writes until the terminal takes no more; write then returns -1 and the loop ends.
    while (write(fill, chunk.data(), chunk.size()) > 0) {
    }
    // No room for 200 ms means that the terminal is really full. The 100 rounds are an upper
    // bound, so the loop ends in any case.
    if (poll(&room, 1, 200) <= 0) break;
  }
  close(fill);
  DeviceOptions options;
  options.log_path = log.slave_path();
  // The script would let the command succeed if the wait for the log were passed over; that the
  // port stays unopened shows it was not.
  Rig rig(Exchanged(kStatusRequest, kShortAnswer), options);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    // Again and again: a Cancel that comes before Execute starts is forgotten when it starts.
    while (!done.load()) {
      rig.device->Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  // Stops the canceller as soon as Execute is back. The join has to come before the fatal
  // assertion below, which could otherwise leave the test with the thread still running.
  done.store(true);
  canceller.join();
  EXPECT_EQ(result.failure, Failure::LogFailed);
  ASSERT_TRUE(result.log_error.has_value());
  // EINTR is how a wait ended by Cancel shows in the log error, which tells it from a device that
  // refused the write.
  EXPECT_EQ(result.log_error->system_error, EINTR);
  EXPECT_EQ(rig.port.opens(), 0);
}

TEST(FailureReasonTest, ALogLeftUncheckedAtOpenEndsTheFirstExchangeThatCannotWriteIt) {
  testing::TempDir dir;
  DeviceOptions options;
  options.path = "/dev/scripted";
  // The folder "gone" is not created, so the log file cannot be created in it and the system
  // reports ENOENT.
  options.log_path = (dir / "gone" / "x.log").string();
  FakeClock clock;
  testing::ScriptedPort port(clock, {});
  // Calls OpenDevice directly, because Rig takes the Device out of the result with std::get and
  // would throw on this error.
  EXPECT_TRUE(std::holds_alternative<DeviceError>(OpenDevice(options, port, clock)));

  // With the check at opening switched off, the same path is accepted here and the error turns up
  // in the first command instead.
  options.log_checked_at_open = false;
  Rig rig({}, options);
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  EXPECT_EQ(result.failure, Failure::LogFailed);
  ASSERT_TRUE(result.log_error.has_value());
  EXPECT_EQ(result.log_error->path, options.log_path);
  EXPECT_EQ(result.log_error->system_error, ENOENT);
  EXPECT_EQ(rig.port.opens(), 0);
}

TEST(FailureReasonTest, PortThatCannotBeOpened) {
  Rig rig({});
  rig.port.RefuseOpen();
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  // NoPort is kept apart from Failed: the exchange did not begin, because there was no port to
  // hold it on.
  EXPECT_EQ(result.result, ExchangeResult::NoPort);
  EXPECT_EQ(result.failure, Failure::NotPresent);
  EXPECT_EQ(result.reason, "port not present: /dev/scripted");
}

TEST(SpeedChangeTest, AnAcceptedChangeMovesTheHandleAndAnOutOfRangeCodeIsResultFour) {
  // 0x14: password 30, port 1, speed code 9 (no such code), time-out byte 200 (4 ticks).
  const Bytes change = {0x08, 0x14, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x09, 0xC8};
  Rig rig(Exchanged(change, {0x02, 0x14, 0x00}));
  const CommandResult changed = std::get<CommandResult>(rig.device->Execute(0x14, std::string_view("30,1,9,200")));
  ASSERT_TRUE(changed.ok()) << changed.reason;
  EXPECT_TRUE(changed.exchange_parameters_changed);
  // The handle follows what the register accepted without checking the range, so it now holds a
  // code that OpenDevice would have refused.
  EXPECT_EQ(rig.device->options().speed_code, 9);
  EXPECT_EQ(rig.device->options().timeout_ticks, 4);
  const CommandResult next = std::get<CommandResult>(rig.device->Execute(0xFC, std::string_view("")));
  // The range is checked when the next command starts, and it ends there with a result of its own.
  // The script has no second exchange for it.
  EXPECT_EQ(next.result, ExchangeResult::BadSpeed);
  EXPECT_EQ(next.failure, Failure::BadSpeed);
  EXPECT_EQ(next.reason, "speed code 9 out of range");
  EXPECT_FALSE(next.exchange_parameters_changed);
}

TEST(SpeedChangeTest, ARefusedChangeKeepsTheSpeed) {
  const Bytes change = {0x08, 0x14, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x02, 0x96};
  DeviceOptions options;
  options.speed_code = 1;
  Rig rig(Exchanged(change, {0x02, 0x14, 0x33}), options);
  const CommandResult refused = std::get<CommandResult>(rig.device->Execute(0x14, std::string_view("30,1,2,150")));
  // ok() speaks of the exchange, not of the command: an answer came back whole, and its error code
  // 0x33 is the register's refusal. A caller has to look at both.
  ASSERT_TRUE(refused.ok()) << refused.reason;
  EXPECT_EQ(refused.error_code, 0x33);
  EXPECT_FALSE(refused.exchange_parameters_changed);
  // The options change only on error code 0. Moving the handle here would leave it at speed code 2
  // with the register still at 1.
  EXPECT_EQ(rig.device->options().speed_code, 1);
}

TEST(DeviceOpenTest, BadOptionsAreRefused) {
  FakeClock clock;
  ScriptedPort port(clock, {});
  // Takes the options by value and returns the error's message, or an empty string when the Device
  // opened.
  auto open = [&](DeviceOptions options) {
    auto opened = OpenDevice(options, port, clock);
    return std::holds_alternative<DeviceError>(opened) ? std::get<DeviceError>(opened).message : std::string();
  };
  // One options object is carried through all the checks, so each bad value is put right before
  // the next one is tried; otherwise the earlier error could hide the later one.
  DeviceOptions options;
  EXPECT_EQ(open(options), "no device: give a path or a port number 1..4");
  options.port_number = 2;
  EXPECT_EQ(open(options), "");
  options.speed_code = 7;
  EXPECT_EQ(open(options), "speed code 7 out of range (0..6)");
  options.speed_code = -1;
  EXPECT_EQ(open(options), "speed code -1 out of range (0..6)");
  options.speed_code = 0;
  options.timeout_ticks = 256;
  EXPECT_EQ(open(options), "time-out 256 ticks out of range (0..255)");
  options.timeout_ticks = 0;
  options.log_path = "/nonexistent-folder-of-this-test/x.log";
  // rfind with position 0 matches only at the start of the string. The system's own words for the
  // error follow and are left unchecked.
  EXPECT_EQ(open(options).rfind("cannot open the exchange log /nonexistent-folder-of-this-test/x.log: ", 0), 0u);
  // A NUL would cut the path short: another file than the one named.
  options.log_path = std::string("x.log\0/etc/passwd", 17);
  EXPECT_EQ(open(options), "the exchange log's path holds a NUL character");
  options.log_path.clear();
  options.path = std::string("/dev/pts/1\0x", 12);
  EXPECT_EQ(open(options), "the device path holds a NUL character");
}

}  // namespace
}  // namespace mirto

namespace mirto {
namespace {

TEST(DecodeLogTest, ABadAnswerACutOneAndAMissedAckReadBackAsTheyHappened) {
  testing::TempDir dir;
  DeviceOptions options;
  options.timeout_ticks = 0;
  options.log_path = (dir / "exchange.log").string();
  // Four attempts in a row: a wrong check byte, a request that gets no reply, an answer cut short,
  // and a complete exchange. The command succeeds in the end, but the log has to show all four.
  Rig rig(Join({kBadCheckPass, {Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}},
                kCutPass, Exchanged(kStatusRequest, kShortAnswer)}),
          options);
  ASSERT_TRUE(std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30"))).ok());
  auto decoded = DecodeLog(options.log_path);
  ASSERT_TRUE(std::holds_alternative<std::vector<LogEntry>>(decoded));
  using Kind = LogEntry::Kind;
  // One letter per entry makes the whole exchange readable as a string. For ACK and NAK a small
  // letter marks what went to the register and a capital what came from it.
  std::string shape;
  for (const LogEntry& entry : std::get<std::vector<LogEntry>>(decoded)) {
    switch (entry.kind) {
      case Kind::Enq: shape += "E"; break;
      case Kind::Ack: shape += entry.direction == LogEntry::Direction::ToRegister ? "a" : "A"; break;
      case Kind::Nak: shape += entry.direction == LogEntry::Direction::ToRegister ? "n" : "N"; break;
      case Kind::RequestBlock: shape += "R"; break;
      case Kind::AnswerBlock:
        // check_ok has three states: empty when the block ended before its check byte, otherwise
        // whether the byte was right.
        shape += !entry.check_ok ? "[cut]" : *entry.check_ok ? "[ok]" : "[bad]";
        break;
      case Kind::Other: shape += "?"; break;
      case Kind::Event: break;
    }
  }
  // The pieces match the four attempts and the closing ENQ and NAK. The ACK that did not come has
  // no entry, so the second piece just stops after R.
  EXPECT_EQ(shape, "ENRA[bad]n" "ENR" "ENRA[cut]" "ENRA[ok]a" "EN");
}

// A sink without a log file hears each command on its own, its records counted from 1; the log
// file holds them one after another. A table command's 0x2E query is the command's first record.
TEST(LogSinkTest, ASinkAloneHearsEachCommandAsTheLogReadsBack) {
  const Bytes query = {0x07, 0x2E, 0x1E, 0x00, 0x00, 0x00, 0x02, 0x02};
  Bytes write = {0x15, 0x1E, 0x1E, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 'A', 'B', 'C'};
  write.resize(0x16, 0x00);
  DeviceOptions options;
  options.timeout_ticks = 0;
  // Both Rigs run this same script, so differences between the two recordings can only come from
  // the way they were recorded.
  const Script script = Join({kBadCheckPass, kCutPass, Exchanged(kStatusRequest, kShortAnswer),
                              Exchanged(query, FieldStructureAnswer(12)), Exchanged(write, {0x02, 0x1E, 0x00})});
  const auto run = [](Device& device) {
    EXPECT_TRUE(std::get<CommandResult>(device.Execute(0x11, std::string_view("30"))).ok());
    EXPECT_TRUE(std::get<CommandResult>(device.Execute(0x1E, std::string_view("30,2,1,2,ABC"))).ok());
  };
  testing::TempDir dir;
  options.log_path = (dir / "exchange.log").string();
  Rig logged(script, options);
  run(*logged.device);
  const std::vector<LogEntry> decoded = std::get<std::vector<LogEntry>>(DecodeLog(options.log_path));

  // One list per command. The sink adds to the last list, so a new one has to be appended before
  // the next command starts.
  std::vector<std::vector<LogEntry>> commands(1);
  // Without the path the second Device has a sink and no file, which is the case under test.
  options.log_path.clear();
  options.log_sink = [&commands](const LogEntry& entry) { commands.back().push_back(entry); };
  Rig live(script, options);
  EXPECT_TRUE(std::get<CommandResult>(live.device->Execute(0x11, std::string_view("30"))).ok());
  commands.emplace_back();
  EXPECT_TRUE(std::get<CommandResult>(live.device->Execute(0x1E, std::string_view("30,2,1,2,ABC"))).ok());

  std::vector<LogEntry> expected_first;
  std::vector<LogEntry> expected_second;
  // In the file the status command is record 1, the query 2 and the write 3. A sink alone starts
  // from 1 with each command, so the last two are moved down to 1 and 2. The entries are copied
  // because their number is changed.
  for (LogEntry entry : decoded) {
    if (entry.record == 1) {
      expected_first.push_back(entry);
    } else {
      entry.record -= 1;
      expected_second.push_back(entry);
    }
  }
  EXPECT_EQ(commands[0], expected_first);
  EXPECT_EQ(commands[1], expected_second);
  ASSERT_FALSE(commands[1].empty());
  EXPECT_EQ(commands[1].back().record, 2);  // the query, then the write

  // Taken away, it hears nothing more.
  live.device->SetLogSink({});
  commands.emplace_back();
  (void)live.device->Execute(0x11, std::string_view("30"));
  // Commands are still run after the sink is removed; the script is used up, so this one fails on
  // the line, and even that is not reported.
  EXPECT_TRUE(commands.back().empty());
}

// An answer block's entry names a code and an error code only where the block holds them: never
// its count or its check byte in their place.
struct AnswerEntryCase {
  const char* name;
  Bytes block;  // what the register sends after its ACK
  // Empty when the block ends before this byte or when its count says the byte is not there; the
  // same goes for the error code.
  std::optional<std::uint8_t> code;
  std::optional<std::uint8_t> error_code;
  // Empty when the block was cut before its check byte, which is not the same as a wrong one.
  std::optional<bool> check_ok;
};

class AnswerEntryTest : public ::testing::TestWithParam<AnswerEntryCase> {};

TEST_P(AnswerEntryTest, CodeAndErrorCodeAreTheBlocksOwn) {
  const AnswerEntryCase& c = GetParam();
  std::vector<LogEntry> answers;
  DeviceOptions options;
  options.timeout_ticks = 0;
  // Only answer blocks are kept, so the ENQ and ACK entries around them do not have to be counted.
  options.log_sink = [&answers](const LogEntry& entry) {
    if (entry.kind == LogEntry::Kind::AnswerBlock) answers.push_back(entry);
  };
  Rig rig({Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kAck}}, Reply{c.block}}, options);
  (void)rig.device->Execute(0x11, std::string_view("30"));
  ASSERT_FALSE(answers.empty());
  // The entry keeps the raw bytes just as they came, STX included, even from a block that was cut.
  EXPECT_EQ(answers.front().bytes, c.block);
  EXPECT_EQ(answers.front().code, c.code);
  EXPECT_EQ(answers.front().error_code, c.error_code);
  EXPECT_EQ(answers.front().check_ok, c.check_ok);
}

// In CountZero the third byte is the check of a count of 0, so neither it nor the count may pass
// for a code. In CodeAlone 01 ^ 11 = 10 is the check and not an error code. With both present the
// check is 02 ^ 11 ^ 33 = 20.
INSTANTIATE_TEST_SUITE_P(
    Blocks, AnswerEntryTest,
    ::testing::Values(AnswerEntryCase{"CountZero", {0x02, 0x00, 0x00}, std::nullopt, std::nullopt, true},
                      AnswerEntryCase{"CodeAlone", {0x02, 0x01, 0x11, 0x10}, 0x11, std::nullopt, true},
                      AnswerEntryCase{"CodeAndErrorCode", {0x02, 0x02, 0x11, 0x33, 0x20}, 0x11, 0x33, true},
                      AnswerEntryCase{"CutAfterTheCode", {0x02, 0x04, 0x11}, 0x11, std::nullopt, std::nullopt},
                      AnswerEntryCase{"CutAfterTheCount", {0x02, 0x04}, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The file fails at the record's first line: nothing went out, and the sink heard nothing.
TEST(LogSinkTest, ASinkHearsNothingThatTheFailedLogDidNotTake) {
  testing::TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir / "full.log");
  DeviceOptions options;
  options.log_path = (dir / "full.log").string();
  std::vector<LogEntry> live;
  options.log_sink = [&live](const LogEntry& entry) { live.push_back(entry); };
  Rig rig({}, options);
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  EXPECT_EQ(result.failure, Failure::LogFailed);
  // An entry reaches the sink only once the file has taken it, so the two cannot disagree after a
  // failure.
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(rig.port.opens(), 0);
}

TEST(DecodeLogTest, AnyBytesAtAllGiveEntriesAndNoCrash) {
  EXPECT_TRUE(api::DecodeLogText("").empty());
  // The length 27 takes in the NUL and leaves out the final newline, so the third line has no
  // ending of its own and must still give an entry.
  const auto entries = api::DecodeLogText(std::string("\x8F\xE0\xA8\xAD\xEF\xAB\xA8 STX 2\r\nnonsense\r\n\xFF\0\n", 27));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].kind, LogEntry::Kind::AnswerBlock);
  // The line gives a count but no bytes after it, so there is no check byte to judge.
  EXPECT_FALSE(entries[0].check_ok.has_value());
  // A line that fits no known form is kept as an event with its text, without the CR and LF, and
  // is not dropped.
  EXPECT_EQ(entries[1].kind, LogEntry::Kind::Event);
  EXPECT_EQ(entries[1].text, "nonsense");
}

// The gate is asked once, when the port is open and the register has said it is idle, and
// before any byte of the request: what it waits for runs beside the opening of the port.
TEST(RequestGateTest, AskedOnceJustBeforeTheFirstRequestBlock) {
  const Script refused_once = {Expect{{kEnq}}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kNak}}};
  Rig rig(Join({refused_once, Exchanged(kStatusRequest, kShortAnswer), Exchanged(kStatusRequest, kShortAnswer)}));
  // Holds a copy of all that had been sent at the moment of each call, which shows both how often
  // the gate was asked and when.
  std::vector<Bytes> sent_when_asked;
  rig.device->SetRequestGate([&] {
    sent_when_asked.push_back(rig.port.sent());
    return true;
  });
  const CommandResult first = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  ASSERT_TRUE(first.ok()) << first.reason;
  // The block the register refused is sent again without asking again.
  ASSERT_EQ(sent_when_asked.size(), 1u);
  EXPECT_EQ(sent_when_asked[0], Bytes{kEnq});
  const std::size_t before_second = rig.port.sent().size();
  const CommandResult second = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  ASSERT_TRUE(second.ok()) << second.reason;
  ASSERT_EQ(sent_when_asked.size(), 2u);
  // Just one byte more than before the second command, its ENQ: the gate is asked anew for each
  // command, and again before the request block.
  EXPECT_EQ(sent_when_asked[1].size(), before_second + 1);
  EXPECT_TRUE(rig.port.faults().empty()) << rig.port.faults().front();
  EXPECT_TRUE(rig.port.done());
}

TEST(RequestGateTest, AClosedGateSendsNothingOfTheCommand) {
  Rig rig({Expect{{kEnq}}, Reply{{kNak}}});
  rig.device->SetRequestGate([] { return false; });
  const CommandResult result = std::get<CommandResult>(rig.device->Execute(0x11, std::string_view("30")));
  EXPECT_EQ(result.result, ExchangeResult::Failed);
  // A gate that returns false ends the command the same way as Cancel does, so a caller cannot
  // tell the two apart by the failure alone.
  EXPECT_EQ(result.failure, Failure::Cancelled);
  EXPECT_EQ(result.outcome, Outcome::NotSent);
  EXPECT_EQ(rig.port.sent(), Bytes{kEnq});
  // The port was already open when the gate was asked, so holding the command back must close it
  // again.
  EXPECT_EQ(rig.port.closes(), 1);
  // A table command's query is what goes first, so it is held back too, and the command with it.
  Rig table({Expect{{kEnq}}, Reply{{kNak}}});
  table.device->SetRequestGate([] { return false; });
  const CommandResult write = std::get<CommandResult>(table.device->Execute(0x1E, std::string_view("30,2,1,2,7")));
  EXPECT_EQ(write.failure, Failure::Cancelled);
  EXPECT_EQ(write.outcome, Outcome::NotSent);
  // Only the ENQ went out: neither the 0x2E query nor the write followed it.
  EXPECT_EQ(table.port.sent(), Bytes{kEnq});
}

}  // namespace
}  // namespace mirto
