// The virtual register against a scripted driver end: the line protocol from the register's
// side, the settings it insists on, its register model and each of its faults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sim/line_client.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

using std::chrono::milliseconds;

// The same byte means different things depending on when it comes. To the driver's ENQ, a lone NAK
// says the register is idle, while an ACK with a block behind it says an answer still waits. After
// a block, ACK accepts it and NAK refuses it.
constexpr std::uint8_t kEnq = 0x05;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;

// Speed code 1 is the simulator's default.
const termios kLine = RegisterLine(B4800);

// The 0xFC request and its answer block, written out: "Виртуальный регистратор" in Windows-1251.
const Bytes kDeviceTypeRequest = {0x02, 0x01, 0xFC, 0xFD};
// The count 0x1F is 31: the code, the error, six bytes and the 23 characters of the name. STX, the
// count itself and the check byte are not in it, so the block is 34 bytes and a reply with its ACK
// 35.
const Bytes kDeviceTypeAnswer = {0x02, 0x1F, 0xFC, 0x00, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0xC2, 0xE8, 0xF0,
                                 0xF2, 0xF3, 0xE0, 0xEB, 0xFC, 0xED, 0xFB, 0xE9, 0x20, 0xF0, 0xE5, 0xE3, 0xE8,
                                 0xF1, 0xF2, 0xF0, 0xE0, 0xF2, 0xEE, 0xF0, 0xF6};

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One well-behaved exchange; the answer frame (count first), or empty when anything went wrong.
Bytes RunExchange(LineClient& client, const Bytes& request) {
  client.Send({kEnq});
  if (client.Read(1) != Bytes{kNak}) return {};
  client.Send(Block(request));
  if (client.Read(1) != Bytes{kAck}) return {};
  const Bytes head = client.Read(2);
  if (head.size() != 2 || head[0] != 0x02) return {};
  // The count leaves out the check byte, hence one more. The sum is unsigned int, so a count of
  // 255 gives 256 and does not wrap to 0.
  Bytes rest = client.Read(head[1] + 1u);
  if (rest.size() != head[1] + 1u) return {};
  // The check byte is the XOR of the count and the data, without the STX: for the request 01 FC it
  // is 0x01 ^ 0xFC = 0xFD.
  std::uint8_t check = head[1];
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) check ^= rest[i];
  if (check != rest.back()) return {};
  // The ACK releases the answer and the ENQ behind it asks for the state again. The NAK proves
  // that nothing waits any more, so calls can follow one another on the same client.
  client.Send({kAck, kEnq});
  if (client.Read(1) != Bytes{kNak}) return {};
  rest.pop_back();
  // Indexes in the result: 0 is the count, 1 the command code, 2 the error code, and data starts
  // at 3. The size is the count plus one, so a good result is never empty.
  rest.insert(rest.begin(), head[1]);
  return rest;
}

TEST(SimLine, PrintsItsDeviceAndAnswersAnIdleEnqWithNak) {
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  EXPECT_EQ(sim.device().rfind("/dev/pts/", 0), 0u) << sim.device();
  LineClient client(sim.device(), kLine);
  ASSERT_TRUE(client.ok());
  client.Send({kEnq});
  // Reading until the line is quiet also catches anything sent after the NAK, which Read(1) would
  // leave unseen.
  EXPECT_EQ(client.ReadUntilQuiet(milliseconds(200)), Bytes{kNak});
}

TEST(SimLine, FullExchangeOnTheWire) {
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  LineClient client(sim.device(), kLine);
  client.Send({kEnq});
  ASSERT_EQ(client.Read(1), Bytes{kNak});
  client.Send(kDeviceTypeRequest);
  EXPECT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
  client.Send({kAck, kEnq});
  EXPECT_EQ(client.ReadUntilQuiet(milliseconds(200)), Bytes{kNak});
}

TEST(SimLine, BadCheckByteGetsNakAndNoAnswer) {
  SimProcess sim;
  LineClient client(sim.device(), kLine);
  // The check byte for 01 FC is 0xFD. With 0xFE the block is refused, and the ENQ further down
  // shows that no answer was left waiting.
  client.Send({0x02, 0x01, 0xFC, 0xFE});
  EXPECT_EQ(client.ReadUntilQuiet(milliseconds(200)), Bytes{kNak});
  client.Send({kEnq});
  EXPECT_EQ(client.Read(1), Bytes{kNak});
}

TEST(SimLine, AnswerComesAgainAfterTheDriversNakOrSilence) {
  SimProcess sim;
  LineClient client(sim.device(), kLine);
  client.Send(kDeviceTypeRequest);
  ASSERT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
  client.Send({kNak, kEnq});  // refused: the register must offer it again
  EXPECT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
  client.Send({kEnq});        // neither ACK nor NAK: still waiting
  EXPECT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
  client.Send({kAck, kEnq});
  EXPECT_EQ(client.ReadUntilQuiet(milliseconds(200)), Bytes{kNak});
}

TEST(SimLine, RequestStoppedHalfwayIsDroppedAfterTheTimeOut) {
  SimProcess sim;
  LineClient client(sim.device(), kLine);
  // The count promises five data bytes but only 0x11 follows, so the register is left waiting for
  // the rest.
  client.Send({0x02, 0x05, 0x11});
  // This wait must outlast the register's time-out. Otherwise the ENQ below would be swallowed as
  // the second of the five data bytes.
  EXPECT_TRUE(client.ReadUntilQuiet(milliseconds(400)).empty());
  client.Send({kEnq});  // a new start, not taken as request data
  EXPECT_EQ(client.Read(1), Bytes{kNak});
}

struct LineCase {
  const char* name;
  termios settings;
};

// `flags` picks the flag word to change. `clear` is applied after `set` and wins where they
// overlap. The struct is a copy, so kLine keeps its value.
termios With(termios t, tcflag_t termios::*flags, tcflag_t set, tcflag_t clear = 0) {
  t.*flags = (t.*flags | set) & ~clear;
  return t;
}

// A pseudo-terminal carries bytes whatever speed is set on it, so the silence has to come from the
// simulator checking the settings itself. Each case differs from kLine in one setting, which is
// then the cause of the silence.
TEST(SimLine, SilentOnAnyOtherLineSetting) {
  const LineCase cases[] = {
      {"9600 instead of 4800", RegisterLine(B9600)},
      {"2400 instead of 4800", RegisterLine(B2400)},
      {"echo on", With(kLine, &termios::c_lflag, ECHO)},
      {"canonical", With(kLine, &termios::c_lflag, ICANON)},
      {"signals", With(kLine, &termios::c_lflag, ISIG)},
      {"output processing", With(kLine, &termios::c_oflag, OPOST)},
      {"CR to NL", With(kLine, &termios::c_iflag, ICRNL)},
      {"XON/XOFF", With(kLine, &termios::c_iflag, IXON)},
      {"RTS/CTS", With(kLine, &termios::c_cflag, CRTSCTS)},
      {"one stop bit", With(kLine, &termios::c_cflag, 0, CSTOPB)},
      // Parity and character sizes other than 8 bits cannot be set on a pseudo-terminal at all.
  };
  SimProcess sim;
  ASSERT_TRUE(sim.started());
  LineClient client(sim.device(), kLine);
  ASSERT_TRUE(client.ok());
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Set(c.settings));
    client.Send({kEnq});
    EXPECT_TRUE(client.ReadUntilQuiet(milliseconds(250)).empty());
    // Alive all along: on its own line it answers.
    ASSERT_TRUE(client.Set(kLine));
    client.Send({kEnq});
    EXPECT_EQ(client.Read(1), Bytes{kNak});
  }
}

TEST(SimLine, ItsSpeedCodeChoosesTheRate) {
  SimProcess sim({"--speed", "6"});
  LineClient client(sim.device(), RegisterLine(B115200));
  client.Send({kEnq});
  EXPECT_EQ(client.Read(1), Bytes{kNak});
  ASSERT_TRUE(client.Set(kLine));
  client.Send({kEnq});
  EXPECT_TRUE(client.ReadUntilQuiet(milliseconds(250)).empty());
}

TEST(SimLine, DevicePersistsBetweenOpens) {
  SimProcess sim;
  for (int run = 0; run < 3; ++run) {
    // Each pass has its own client, so the simulator must outlive one client's going and serve the
    // next on the same device. The size 32 is the count of 31 plus the count byte.
    LineClient client(sim.device(), kLine);
    ASSERT_TRUE(client.ok()) << run;
    EXPECT_EQ(RunExchange(client, {0xFC}).size(), 32u) << run;
  }
}

// --- the register model ---

TEST(SimModel, FullStatusHasTheWholeLayout) {
  SimProcess sim;
  LineClient client(sim.device(), kLine);
  // Command 0x11 with its four password bytes. The answer is 48 counted bytes and the count, hence
  // 49, so an index into it is also the position in the block's data counted from 1.
  const Bytes answer = RunExchange(client, {0x11, 0x1E, 0x00, 0x00, 0x00});
  ASSERT_EQ(answer.size(), 49u);
  EXPECT_EQ(answer[0], 48);
  EXPECT_EQ(answer[1], 0x11);
  EXPECT_EQ(answer[2], 0x00);
  EXPECT_EQ(answer[4], '1');
  EXPECT_EQ(answer[5], '0');
  EXPECT_EQ(answer[11], 1);  // number in the hall: table 1, field 1
}

TEST(SimModel, FieldStructureReadAndWriteRoundTrip) {
  SimProcess sim;
  LineClient client(sim.device(), kLine);
  const Bytes password = {0x1E, 0x00, 0x00, 0x00};
  // Table 2, field 2: a 21-byte text.
  Bytes structure = RunExchange(client, Concat(Concat({0x2E}, password), {0x02, 0x02}));
  // 86 counted bytes and the count. The 40 bytes from index 3 belong to the name, which puts the
  // type at 43.
  ASSERT_EQ(structure.size(), 87u);
  EXPECT_EQ(structure[0], 86);
  EXPECT_EQ(structure[2], 0x00);
  EXPECT_EQ(Bytes(structure.begin() + 3, structure.begin() + 6), (Bytes{0xC8, 0xEC, 0xFF}));  // "Имя"
  EXPECT_EQ(structure[43], 1);   // text
  EXPECT_EQ(structure[44], 21);  // its size

  // Row 1 holds "Кассир 1".
  const Bytes read_row1 = Concat(Concat({0x1F}, password), {0x02, 0x01, 0x00, 0x02});
  // The request gives the table, the row as two bytes with the low one first (01 00 is row 1),
  // then the field. The answer is count, code, error and 21 bytes of text: 24.
  Bytes value = RunExchange(client, read_row1);
  ASSERT_EQ(value.size(), 24u);
  EXPECT_EQ(Bytes(value.begin() + 3, value.begin() + 12), (Bytes{0xCA, 0xE0, 0xF1, 0xF1, 0xE8, 0xF0, 0x20, 0x31, 0x00}));

  // The write carries the full width of the field, so the two letters go out with 19 zeros behind
  // them and must come back that way.
  Bytes text(21, 0);
  text[0] = 'I';
  text[1] = 'v';
  const Bytes write = Concat(Concat(Concat({0x1E}, password), {0x02, 0x01, 0x00, 0x02}), text);
  EXPECT_EQ(RunExchange(client, write), (Bytes{2, 0x1E, 0x00}));
  value = RunExchange(client, read_row1);
  ASSERT_EQ(value.size(), 24u);
  EXPECT_EQ(Bytes(value.begin() + 3, value.end()), text);
}

TEST(SimModel, RefusesWhatItCannotDo) {
  SimProcess sim;
  LineClient client(sim.device(), kLine);
  const Bytes password = {0x1E, 0x00, 0x00, 0x00};
  // No table 9; a value outside 1..99; a wrong length for a 1-byte field; no command 0x00.
  EXPECT_EQ(RunExchange(client, Concat(Concat({0x2E}, password), {0x09, 0x01})), (Bytes{2, 0x2E, 0x02}));
  EXPECT_EQ(RunExchange(client, Concat(Concat({0x1E}, password), {0x01, 0x01, 0x00, 0x01, 100})), (Bytes{2, 0x1E, 0x02}));
  EXPECT_EQ(RunExchange(client, Concat(Concat({0x1E}, password), {0x01, 0x01, 0x00, 0x01, 5, 0})), (Bytes{2, 0x1E, 0x02}));
  EXPECT_EQ(RunExchange(client, {0x00}), (Bytes{2, 0x00, 0x01}));
  // An empty request is a block with count 0. With no command code to echo, the answer carries
  // 0x00 in its place and error 1, the same as for the unknown command 0x00.
  EXPECT_EQ(RunExchange(client, {}), (Bytes{2, 0x00, 0x01}));
}

TEST(SimModel, OtherCommandsAnswerTheirLayoutWithErrorZero) {
  SimProcess sim;
  LineClient client(sim.device(), kLine);
  // 0x01: one 2-byte field; 0x02: 35 bytes of fields; 0x03: none; 0x62: a special layout to byte 29.
  EXPECT_EQ(RunExchange(client, {0x01, 0x1E, 0x00, 0x00, 0x00, 0x01}), (Bytes{4, 0x01, 0x00, 0x00, 0x00}));
  // Count, code and error come on top of the fields: 3 + 35 = 38.
  EXPECT_EQ(RunExchange(client, {0x02, 0x1E, 0x00, 0x00, 0x00}).size(), 38u);
  EXPECT_EQ(RunExchange(client, {0x03, 0x1E, 0x00, 0x00, 0x00}), (Bytes{2, 0x03, 0x00}));
  EXPECT_EQ(RunExchange(client, {0x62, 0x1E, 0x00, 0x00, 0x00, 0x01}).size(), 30u);
}

TEST(SimModel, CommandSetExchangeParametersTakesEffectAfterTheExchange) {
  SimProcess sim;
  LineClient client(sim.device(), kLine);
  // Port 1, speed code 3 (19200), time-out 150; the closing ENQ still runs at the old rate.
  EXPECT_EQ(RunExchange(client, {0x14, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x03, 0x96}), (Bytes{2, 0x14, 0x00}));
  // RunExchange got its closing NAK at 4800, or its result would have been empty. Only then does
  // the new rate hold, which leaves this client on a wrong setting.
  client.Send({kEnq});
  EXPECT_TRUE(client.ReadUntilQuiet(milliseconds(250)).empty());
  ASSERT_TRUE(client.Set(RegisterLine(B19200)));
  client.Send({kEnq});
  EXPECT_EQ(client.Read(1), Bytes{kNak});
}

// --- faults ---

TEST(SimFault, NakRequestRefusesTheFirstRequests) {
  // The number is how many requests are refused. The refused blocks are correct, and the third,
  // byte for byte the same, is taken.
  SimProcess sim({"--fault", "nak-request:2"});
  LineClient client(sim.device(), kLine);
  client.Send(kDeviceTypeRequest);
  EXPECT_EQ(client.Read(1), Bytes{kNak});
  client.Send(kDeviceTypeRequest);
  EXPECT_EQ(client.Read(1), Bytes{kNak});
  client.Send(kDeviceTypeRequest);
  EXPECT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
}

TEST(SimFault, BadCheckSpoilsTheFirstAnswers) {
  SimProcess sim({"--fault", "bad-check:1"});
  LineClient client(sim.device(), kLine);
  Bytes spoiled = kDeviceTypeAnswer;
  // 0xF6 ^ 0xFF = 0x09. The count and the data stay right, so only a driver that works out the XOR
  // can notice.
  spoiled.back() ^= 0xFF;
  client.Send(kDeviceTypeRequest);
  EXPECT_EQ(client.Read(1 + spoiled.size()), Concat({kAck}, spoiled));
  client.Send({kNak, kEnq});
  EXPECT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
}

TEST(SimFault, DropByteLeavesOneByteOutOnce) {
  SimProcess sim({"--fault", "drop-byte:2"});
  LineClient client(sim.device(), kLine);
  Bytes short_answer = kDeviceTypeAnswer;
  // The fault counts from 0 at the STX, so 1 is the count and 2 the command code. The count still
  // says 31, and a driver that trusts it waits for a byte that does not come.
  short_answer.erase(short_answer.begin() + 2);  // the command code
  client.Send(kDeviceTypeRequest);
  EXPECT_EQ(client.ReadUntilQuiet(milliseconds(300)), Concat({kAck}, short_answer));
  client.Send({kEnq});
  EXPECT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
}

TEST(SimFault, StaleAnswerWaitsAtStart) {
  SimProcess sim({"--fault", "stale-answer"});
  LineClient client(sim.device(), kLine);
  // An answer is waiting although this client has requested nothing. Its ACK clears it, and the
  // register is idle from then on.
  client.Send({kEnq});
  EXPECT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
  client.Send({kAck, kEnq});
  EXPECT_EQ(client.ReadUntilQuiet(milliseconds(200)), Bytes{kNak});
}

TEST(SimFault, NoiseFollowsTheClosingNak) {
  SimProcess sim({"--fault", "noise"});
  LineClient client(sim.device(), kLine);
  client.Send({kEnq});  // idle, not closing: no noise
  EXPECT_EQ(client.ReadUntilQuiet(milliseconds(200)), Bytes{kNak});
  client.Send(kDeviceTypeRequest);
  ASSERT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
  client.Send({kAck, kEnq});
  // Eight bytes follow the NAK. None of them is an STX, ENQ, ACK or NAK.
  EXPECT_EQ(client.ReadUntilQuiet(milliseconds(200)), (Bytes{kNak, 0x00, 0xFF, 0x55, 0xAA, 0x30, 0x0D, 0x0A, 0x7F}));
}

TEST(SimFault, NoiseAnswerPutsAByteBeforeTheBlock) {
  SimProcess sim({"--fault", "noise-answer:1"});
  LineClient client(sim.device(), kLine);
  client.Send(kDeviceTypeRequest);
  // The extra byte sits between the ACK and the STX. The block itself is unchanged, so neither its
  // count nor its check byte accounts for it.
  EXPECT_EQ(client.Read(2 + kDeviceTypeAnswer.size()), Concat({kAck, 0xFF}, kDeviceTypeAnswer));
}

TEST(SimFault, SilentSaysNothing) {
  SimProcess sim({"--fault", "silent"});
  LineClient client(sim.device(), kLine);
  client.Send({kEnq});
  client.Send(kDeviceTypeRequest);
  EXPECT_TRUE(client.ReadUntilQuiet(milliseconds(300)).empty());
}

TEST(SimFault, AckForeverRepeatsTheAnswer) {
  SimProcess sim({"--fault", "ack-forever"});
  LineClient client(sim.device(), kLine);
  for (int i = 0; i < 3; ++i) {
    // Even the first ENQ finds an answer, with no request made. The ACK does not release it
    // either, so the next pass gets the same block where an idle register would say NAK.
    client.Send({kEnq});
    EXPECT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer)) << i;
    client.Send({kAck});
  }
}

TEST(SimFault, DelayAnswerHoldsTheBlockBack) {
  SimProcess sim({"--fault", "delay-answer:400"});
  LineClient client(sim.device(), kLine);
  client.Send(kDeviceTypeRequest);
  EXPECT_EQ(client.Read(1), Bytes{kAck});
  // A lower bound only: the block must not come early; any load only makes it later.
  EXPECT_TRUE(client.Read(1, milliseconds(250)).empty());
  EXPECT_EQ(client.Read(kDeviceTypeAnswer.size()), kDeviceTypeAnswer);
}

TEST(SimFault, HangUpEndsTheDeviceMidAnswer) {
  TempDir dir;
  const auto link = dir / "com1";
  SimProcess sim({"--fault", "hang-up", "--link", link.string()});
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  LineClient client(sim.device(), kLine);
  client.Send(kDeviceTypeRequest);
  EXPECT_EQ(client.ReadUntilQuiet(milliseconds(500)), (Bytes{kAck, 0x02, 0x1F, 0xFC}));
  EXPECT_TRUE(client.hung_up());
  const auto status = sim.WaitExit(milliseconds(5000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // is_symlink looks at the link itself. exists would follow it and also say false for a link left
  // behind that points to a vanished device.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  // A pts entry goes away with its master end, even while the client still has the device open.
  EXPECT_FALSE(std::filesystem::exists(sim.device()));
}

TEST(SimFault, ErrorRefusesACommandWithoutEffect) {
  // Entries are separated by commas, each a command code and the error it gets. Codes may be
  // hexadecimal or decimal: 252 is 0xFC.
  SimProcess sim({"--fault", "error:0x14:5,error:252:0x33"});
  LineClient client(sim.device(), kLine);
  EXPECT_EQ(RunExchange(client, {0x14, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x03, 0x96}), (Bytes{2, 0x14, 0x05}));
  EXPECT_EQ(RunExchange(client, {0xFC}), (Bytes{2, 0xFC, 0x33}));
  client.Send({kEnq});  // still at its old speed
  EXPECT_EQ(client.Read(1), Bytes{kNak});
}

// --- the program ---

TEST(SimProgram, LinkIsMadeAndRemovedOnSigterm) {
  TempDir dir;
  const auto link = dir / "register";
  {
    SimProcess sim({"--link", link.string()});
    ASSERT_TRUE(sim.started());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.device());
    LineClient client(link.string(), kLine);
    client.Send({kEnq});
    EXPECT_EQ(client.Read(1), Bytes{kNak});
    const int status = sim.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST(SimProgram, VerboseTracesEveryByte) {
  TempDir dir;
  const auto trace = dir / "trace.txt";
  {
    // The second argument is the file that takes the trace. The inner block ends the simulator
    // before that file is read, so the trace is complete.
    SimProcess sim({"-v"}, trace);
    LineClient client(sim.device(), kLine);
    client.Send({kEnq});
    ASSERT_EQ(client.Read(1), Bytes{kNak});
  }
  const std::string text = dir.Read("trace.txt");
  EXPECT_NE(text.find("< 05 ENQ"), std::string::npos) << text;
  EXPECT_NE(text.find("> 15 NAK"), std::string::npos) << text;
}

// A count of 5 and a password byte of 2 sit where only data can be: they are shown bare, while
// the ENQs, the block's STX and the ACKs are named.
TEST(SimProgram, VerboseTraceNamesControlBytesOnlyAtControlPositions) {
  TempDir dir;
  const auto trace = dir / "trace.txt";
  {
    SimProcess sim({"-v"}, trace);
    LineClient client(sim.device(), kLine);
    ASSERT_FALSE(RunExchange(client, {0x11, 0x02, 0x00, 0x00, 0x00}).empty());
  }
  std::vector<std::string> received;
  std::vector<std::string> sent;
  std::istringstream lines(dir.Read("trace.txt"));
  for (std::string line; std::getline(lines, line);) {
    // "   0.001234 < 05 ENQ": keep the direction, the byte and its name.
    const auto arrow = line.find_first_of("<>");
    // Leaves out lines that are not a traced byte. The test of arrow + 1 keeps the index inside
    // the line.
    if (arrow == std::string::npos || arrow + 1 >= line.size() || line[arrow + 1] != ' ') continue;
    (line[arrow] == '<' ? received : sent).push_back(line.substr(arrow + 2));
  }
  ASSERT_GE(received.size(), 9u);
  // ENQ, then STX, count 5, code 0x11, the password 02 00 00 00 and the check byte 0x16.
  EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + 9),
            (std::vector<std::string>{"05 ENQ", "02 STX", "05", "11", "02", "00", "00", "00", "16"}));
  // Then the driver's side acknowledges the answer and ends the exchange.
  EXPECT_EQ(std::vector<std::string>(received.begin() + 9, received.end()),
            (std::vector<std::string>{"06 ACK", "05 ENQ"}));
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], "15 NAK");
  EXPECT_EQ(sent[1], "06 ACK");
  EXPECT_EQ(sent[2], "02 STX");
  // Two characters are the bare hex digits; a named byte such as "02 STX" is longer.
  EXPECT_EQ(sent[3].size(), 2u) << "the answer's count is data: " << sent[3];
  EXPECT_EQ(sent.back(), "15 NAK");
  // From the count up to, but not including, the closing NAK: the answer's check byte has to be
  // bare as well.
  for (std::size_t i = 3; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].size(), 2u) << "answer byte " << sent[i];
}

TEST(SimProgram, PaceSendsAtTheLineRate) {
  SimProcess sim({"--speed", "0", "--pace"});
  LineClient client(sim.device(), RegisterLine(B2400));
  // Taken before the send, so the measured time can only be longer than the simulator's own. The
  // 35 reply characters alone need 35 * 11 / 2400 s = 160.4 ms, just over the bound below.
  const auto start = std::chrono::steady_clock::now();
  client.Send(kDeviceTypeRequest);
  ASSERT_EQ(client.Read(1 + kDeviceTypeAnswer.size()), Concat({kAck}, kDeviceTypeAnswer));
  // 4 request and 35 reply characters of 11 bits at 2400 bit/s: 179 ms on the wire. A lower
  // bound only, with room for rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(160));
}

// Goes through the shell, which splits `args` at spaces. Output is read to its end before pclose,
// since closing the pipe early could kill the program with SIGPIPE. When popen fails, `status`
// stays as the caller set it.
std::string RunForOutput(const std::string& args, int& status) {
  std::string output;
  FILE* pipe = popen((std::string(MIRTO_SIM_BINARY) + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  status = pclose(pipe);
  return output;
}

TEST(SimProgram, HelpNamesEveryFaultAndBadArgumentsFail) {
  int status = -1;
  const std::string help = RunForOutput("--help", status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const char* fault : {"nak-request:K", "bad-check:K", "drop-byte:I", "stale-answer", "noise", "noise-answer:K",
                            "silent", "ack-forever", "delay-answer:MS", "hang-up", "error:CODE:ERR"}) {
    EXPECT_NE(help.find(fault), std::string::npos) << fault;
  }
  // Each is wrong in its own way: a speed code one past 6, an unknown fault, a fault without its
  // count, an error fault without the error code, and an option without its value.
  for (const char* wrong : {"--speed 7", "--fault bogus", "--fault nak-request", "--fault error:0x14", "--link"}) {
    RunForOutput(wrong, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << wrong;
  }
}

}  // namespace
}  // namespace mirto::testing
