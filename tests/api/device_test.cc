// The C++ API against the virtual register on a pseudo-terminal: answers as typed fields, the
// table commands with their 0x2E pre-query, 0x14, UTF-8 texts, the reason of each failure,
// Cancel, the exchange log read back, and the search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirto/mirto.hpp"
#include "platform/device_lock.h"
#include "support/scoped_port_table.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto {
namespace {

using std::chrono::milliseconds;
using testing::ScopedPortTable;
using testing::SimProcess;
using testing::TempDir;

// Each DeviceTest case starts a simulated register with StartRegister before it asks
// RegisterOptions for the running process's path, then unwraps a Device with Opened and sends
// commands through Execute. Input errors and exchange failures come back by different routes: an
// InputError is one side of Execute's variant, while a failed exchange is a CommandResult with a
// failure and a reason. Ran is for calls whose input should be accepted: it records an InputError
// as a test failure and goes on with a default CommandResult. Tests that expect a refusal inspect
// the variant themselves. CodesTest needs no register.
CommandResult Ran(std::variant<CommandResult, InputError> outcome) {
  if (auto* error = std::get_if<InputError>(&outcome)) {
    ADD_FAILURE() << "input error: " << error->message;
    return {};
  }
  return std::get<CommandResult>(std::move(outcome));
}

// gtest builds a new fixture object for each TEST_F, so the directory, the port table and the
// register process of one case are not shared with the next.
class DeviceTest : public ::testing::Test {
 protected:
  // A register at speed code 1; every COMn off, locks in the test's directory.
  void StartRegister(const std::vector<std::string>& extra = {}) {
    // The default speed comes first and the extra arguments follow it.
    // SearchFindsTheRegisterAtItsSpeed counts on that order: it passes a second --speed and
    // expects the later one to win.
    std::vector<std::string> args = {"--speed", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // emplace destroys a process still held from an earlier call before it builds the new one, so
    // the fixture owns at most one register at a time.
    sim_.emplace(args);
    // A fatal assertion returns from this helper alone, which must return void for it to compile;
    // the test body that called it goes on.
    ASSERT_TRUE(sim_->started());
  }
  // Needs StartRegister first, since it reads the device path out of sim_. The speed code repeats
  // the helper's default, so a register started at another speed would need its own value here.
  [[nodiscard]] DeviceOptions RegisterOptions() const {
    DeviceOptions options;
    options.path = sim_->device();
    options.speed_code = 1;
    return options;
  }
  // Without a Device there is nothing to go on with: after the failure is recorded, std::get
  // throws bad_variant_access on the error and leaves the test body.
  static Device Opened(const DeviceOptions& options) {
    auto opened = Device::Open(options);
    if (auto* error = std::get_if<DeviceError>(&opened)) ADD_FAILURE() << error->message;
    return std::get<Device>(std::move(opened));
  }

  // The order of these three members matters. ports_ is built from dir_'s path, so dir_ has to
  // come first; destruction runs the other way, ending the register process before the table and
  // the directory go.
  TempDir dir_;
  ScopedPortTable ports_{{"", "", "", ""}, dir_.path().string()};
  std::optional<SimProcess> sim_;
};

TEST_F(DeviceTest, DeviceTypeAndStatusAsLinesAndTypedFields) {
  StartRegister();
  Device device = Opened(RegisterOptions());
  // The string_view form of Execute takes the whole input as one comma-separated line. An empty
  // line means no fields at all, which is right for 0xFC.
  const CommandResult type = Ran(device.Execute(0xFC, std::string_view("")));
  ASSERT_TRUE(type.ok()) << type.reason;
  EXPECT_EQ(type.code, 0xFC);
  EXPECT_EQ(type.error_code, 0);
  // Code and error code stand first as two hexadecimal digits each and are not counted as fields:
  // seven values follow them, so fields[4] is the 7 and fields[6] the UTF-8 text.
  EXPECT_EQ(type.answer_line, "FC,00,1,0,1,0,7,0,Виртуальный регистратор");
  ASSERT_EQ(type.fields.size(), 7u);
  EXPECT_EQ(std::get<std::int64_t>(type.fields[0]), 1);
  EXPECT_EQ(std::get<std::int64_t>(type.fields[4]), 7);
  EXPECT_EQ(std::get<std::string>(type.fields[6]), "Виртуальный регистратор");
  EXPECT_TRUE(type.reason.empty());
  EXPECT_EQ(type.failure, Failure::None);
  EXPECT_GT(type.ms, 0);

  // The other form of Execute takes one string per field, so no comma has to be escaped.
  const std::vector<std::string> password = {"30"};
  const CommandResult status = Ran(device.Execute(0x11, password));
  ASSERT_TRUE(status.ok()) << status.reason;
  ASSERT_EQ(status.fields.size(), 30u);
  EXPECT_EQ(std::get<std::string>(status.fields[1]), "1.0");
  // An optional field that the answer leaves out still has its place among the 30, held as
  // monostate rather than as 0 or an empty string.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(status.fields[29])) << status.answer_line;
  EXPECT_EQ(status.answer_line.substr(0, 9), "11,00,30,");
}

TEST_F(DeviceTest, CyrillicTextWrittenToATableReadsBackUnchanged) {
  StartRegister();
  Device device = Opened(RegisterOptions());
  // Table 2, row 3, field 2: a 21-byte text. The comma travels inside the field.
  const std::vector<std::string> write = {"30", "2", "3", "2", "Ёлка, №5 ъ"};
  const CommandResult written = Ran(device.Execute(0x1E, write));
  ASSERT_TRUE(written.ok()) << written.reason;
  EXPECT_EQ(written.error_code, 0);
  const CommandResult read = Ran(device.Execute(0x1F, std::string_view("30,2,3,2")));
  ASSERT_TRUE(read.ok()) << read.reason;
  ASSERT_EQ(read.fields.size(), 1u);
  EXPECT_EQ(std::get<std::string>(read.fields[0]), "Ёлка, №5 ъ");
  // In the line a comma that belongs to a text is written as "/," so that it does not end the
  // field; the typed field above holds the bare comma.
  EXPECT_EQ(read.answer_line, "1F,00,Ёлка/, №5 ъ");

  // The euro sign has no place in the register's code page, so this value is refused as input. The
  // result is kept as a variant because Ran would count the refusal as a failure.
  const std::vector<std::string> euro = {"30", "2", "3", "2", "5 €"};
  auto refused = device.Execute(0x1E, euro);
  ASSERT_TRUE(std::holds_alternative<InputError>(refused));
  // Fields are numbered from 1 and the password is the first, so the value of 0x1E is field 5.
  EXPECT_EQ(std::get<InputError>(refused).field, 5);
}

// Under the strict rules a text holds only what the register gives back as it was written.
// Every byte of code page 866 goes into table 3's 40-byte text, written with 0x1E and read back
// with 0x1F; a piece that is refused is halved until the refused bytes stand alone.
class CodePageSweep {
 public:
  // Keeps a reference only, so the Device must outlive the sweep.
  explicit CodePageSweep(Device& device) : device_(device) {}

  // Needs at least one byte, since an empty piece that was refused would be split for ever. Unless
  // an assertion fails, each byte ends up once in accepted or once in refused. The left half is
  // done before the right, so both strings keep the order of the input.
  void Try(const std::string& bytes) {
    const std::vector<std::string> write = {"30", "3", "1", "1", bytes};
    auto outcome = device_.Execute(0x1E, write);
    if (std::holds_alternative<InputError>(outcome)) {
      EXPECT_EQ(std::get<InputError>(outcome).field, 5) << std::get<InputError>(outcome).message;
      if (bytes.size() == 1) {
        refused += bytes;
        return;
      }
      // A refused piece here has two bytes or more, so neither half is empty: 40 bytes become 20
      // and 20, and 5 become 2 and 3. That is what ends the recursion.
      Try(bytes.substr(0, bytes.size() / 2));
      Try(bytes.substr(bytes.size() / 2));
      return;
    }
    const CommandResult written = Ran(std::move(outcome));
    ASSERT_TRUE(written.ok()) << written.reason;
    ASSERT_EQ(written.error_code, 0);
    const CommandResult read = Ran(device_.Execute(0x1F, std::string_view("30,3,1,1")));
    ASSERT_TRUE(read.ok()) << read.reason;
    ASSERT_EQ(read.fields.size(), 1u);
    // A whole piece is compared at once, so a byte that comes back changed, lost or moved shows up
    // here even when its neighbours are right.
    EXPECT_EQ(std::get<std::string>(read.fields[0]), bytes) << "written and read back differ";
    accepted += bytes;
  }

  std::string accepted;
  std::string refused;

 private:
  Device& device_;
};

TEST_F(DeviceTest, EveryCharacterTheStrictRulesTakeReadsBackEqual) {
  StartRegister();
  DeviceOptions options = RegisterOptions();
  // In this encoding the input bytes are taken as the code page's own. Under UTF-8 the lone
  // upper-half bytes would be refused as malformed text before the rule under test was reached.
  options.encoding = TextEncoding::Cp866;
  Device device = Opened(options);
  CodePageSweep sweep(device);
  std::string all;
  // Starts at 1 because a NUL is refused by a rule of its own; that leaves 255 bytes. The counter
  // is an int, since an 8-bit one could not pass 0xFF and end the loop.
  for (int b = 1; b <= 0xFF; ++b) all.push_back(static_cast<char>(b));
  // 255 bytes make six pieces of 40 and a last one of 15, as substr stops at the end of the
  // string.
  for (std::size_t at = 0; at < all.size(); at += 40) sweep.Try(all.substr(at, 40));
  EXPECT_EQ(sweep.accepted.size() + sweep.refused.size(), all.size());
  // CR and LF end a line, Ctrl-Z reads back as a blank; 47 of the upper half come back as others.
  const std::size_t refused_upper = static_cast<std::size_t>(
      std::count_if(sweep.refused.begin(), sweep.refused.end(), [](char c) { return (c & 0x80) != 0; }));
  EXPECT_EQ(refused_upper, 47u);
  // The sweep goes upwards and keeps its order, so the refused control bytes 0x0A, 0x0D and 0x1A
  // come before any refused byte of the upper half.
  EXPECT_EQ(sweep.refused.substr(0, 3), "\n\r\x1A");
  for (const char kept : {'\xB0', '\xB7', '\xF0', '\xF1', '\xFC', '\x80', '\xEF', ',', '/'}) {
    // Where char is signed, '\xB0' widens to a negative int; the mask leaves 0xB0 to print instead
    // of ffffffb0.
    EXPECT_NE(sweep.accepted.find(kept), std::string::npos) << "refused 0x" << std::hex << (kept & 0xFF);
  }
}

TEST_F(DeviceTest, SpeedChangeHoldsForTheNextCommands) {
  StartRegister();
  Device device = Opened(RegisterOptions());
  // The line holds password 30, port 1, speed code 3 and time-out byte 150. The Device's options
  // take the time-out over in ticks, so 150 is found there as 3.
  const CommandResult changed = Ran(device.Execute(0x14, std::string_view("30,1,3,150")));
  ASSERT_TRUE(changed.ok()) << changed.reason;
  EXPECT_EQ(device.options().speed_code, 3);
  EXPECT_EQ(device.options().timeout_ticks, 3);
  // This command gets through only if the register and the handle both moved to the new speed.
  const CommandResult after = Ran(device.Execute(0xFC, std::string_view("")));
  EXPECT_TRUE(after.ok()) << after.reason;
}

TEST_F(DeviceTest, EachSimFaultGivesItsReason) {
  struct Case {
    std::vector<std::string> faults;
    Failure failure;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"--fault", "silent"}, Failure::NoReplyToEnq, "no reply to ENQ"},
      {{"--fault", "nak-request:11"}, Failure::RequestRefused, "request refused 11 times"},
      {{"--fault", "bad-check:11"}, Failure::AnswerCheckWrong, "answer check byte wrong 11 times"},
      {{"--fault", "ack-forever"}, Failure::StaleAnswerLimit, "stale-answer limit: the register sent 16 answers"},
      {{"--fault", "hang-up"}, Failure::DeviceLost, "device lost: "},
  };
  for (const Case& c : cases) {
    StartRegister(c.faults);
    DeviceOptions options = RegisterOptions();
    // With no ticks to wait, the silent case and the repeated attempts end quickly.
    options.timeout_ticks = 0;
    Device device = Opened(options);
    const CommandResult result = Ran(device.Execute(0x11, std::string_view("30")));
    EXPECT_EQ(result.result, ExchangeResult::Failed) << c.faults[1];
    EXPECT_EQ(result.failure, c.failure) << c.faults[1] << ": " << result.reason;
    // Only the start is compared, because a reason can go on: "device lost: " is followed by the
    // path, and some reasons end by saying that the command may have been executed.
    EXPECT_EQ(result.reason.substr(0, c.reason.size()), c.reason) << c.faults[1];
    sim_.reset();
  }
}

TEST_F(DeviceTest, APortThatCannotBeHadSaysWhy) {
  StartRegister();
  dir_.Write("plain-file", "");
  struct Case {
    std::string path;
    Failure failure;
    std::string reason;
  };
  const std::string missing = (dir_ / "no-such-device").string();
  const std::string plain = (dir_ / "plain-file").string();
  for (const Case& c : {Case{missing, Failure::NotPresent, "port not present: " + missing},
                        Case{plain, Failure::NotTerminal, "not a terminal: " + plain}}) {
    DeviceOptions options;
    options.path = c.path;
    // Opening succeeds for both paths. The port itself is not touched until Execute, so a missing
    // device or a plain file is reported in the CommandResult as NoPort, not as a DeviceError.
    Device device = Opened(options);
    const CommandResult result = Ran(device.Execute(0xFC, std::string_view("")));
    EXPECT_EQ(result.result, ExchangeResult::NoPort);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.reason, c.reason);
  }

  // Another driver holds the register's lock: the reason names this process.
  struct stat st = {};
  // The lock is taken by the device number in st_rdev and not by the path, so it has to be the
  // number of the register's own terminal.
  ASSERT_EQ(stat(sim_->device().c_str(), &st), 0);
  const int lock = platform::TakeDeviceLock(st.st_rdev, std::chrono::steady_clock::now());
  ASSERT_GE(lock, 0);
  DeviceOptions options = RegisterOptions();
  options.lock_wait_ms = 100;
  Device device = Opened(options);
  const CommandResult busy = Ran(device.Execute(0xFC, std::string_view("")));
  EXPECT_EQ(busy.result, ExchangeResult::NoPort);
  EXPECT_EQ(busy.failure, Failure::Busy);
  // The test took the lock itself, so the holder named here is this very process, by its number
  // and its program name. Renaming the test program changes the expected text.
  EXPECT_EQ(busy.reason, "port busy: " + sim_->device() + " is held by process " + std::to_string(getpid()) + " (test_api)");
  platform::ReleaseDeviceLock(lock);
  // A busy port does no lasting harm to the handle: the same Device works as soon as the lock is
  // released.
  EXPECT_TRUE(Ran(device.Execute(0xFC, std::string_view(""))).ok());
}

TEST_F(DeviceTest, CancelEndsASilentExchangePromptlyAndReleasesThePort) {
  StartRegister({"--fault", "silent"});
  Device device = Opened(RegisterOptions());  // three ticks a wait: about five seconds of silence
  // The clock starts before the canceller's 200 ms of sleep, so the limit of 1500 ms below covers
  // the sleep as well and is still far under the silence that the exchange would otherwise sit
  // out.
  const auto start = std::chrono::steady_clock::now();
  // Execute blocks this thread, so Cancel has to come from another one. The sleep gives Execute
  // time to start first, because a Cancel that comes earlier is forgotten.
  std::thread canceller([&device] {
    std::this_thread::sleep_for(milliseconds(200));
    device.Cancel();
  });
  const CommandResult result = Ran(device.Execute(0xFC, std::string_view("")));
  // Joined before any check: the thread refers to device, and destroying a joinable std::thread
  // ends the program.
  canceller.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.result, ExchangeResult::Failed);
  EXPECT_EQ(result.failure, Failure::Cancelled);
  EXPECT_EQ(result.reason, "cancelled");
  EXPECT_LT(took, milliseconds(1500));
  // The lock went with the port: it is free at once.
  struct stat st = {};
  ASSERT_EQ(stat(sim_->device().c_str(), &st), 0);
  const int lock = platform::TakeDeviceLock(st.st_rdev, std::chrono::steady_clock::now());
  EXPECT_GE(lock, 0);
  platform::ReleaseDeviceLock(lock);
}

TEST_F(DeviceTest, TwoDevicesOnOneRegisterTakeTurns) {
  StartRegister();
  constexpr int kEach = 15;
  // Each thread adds only to its own element, so the counts need no lock; they are read after both
  // joins.
  std::vector<int> succeeded(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value, because the loop changes it while the threads run. Each thread opens
    // a Device of its own on the same path.
    threads.emplace_back([this, t, &succeeded] {
      Device device = Opened(RegisterOptions());
      for (int i = 0; i < kEach; ++i) {
        auto outcome = device.Execute(t == 0 ? 0xFC : 0x11, std::string_view(t == 0 ? "" : "30"));
        const auto* result = std::get_if<CommandResult>(&outcome);
        if (result != nullptr && result->ok() && result->error_code == 0) ++succeeded[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Interleaved bytes of two exchanges would cost answers; the lock lets each exchange finish whole.
  EXPECT_EQ(succeeded[0], kEach);
  EXPECT_EQ(succeeded[1], kEach);
}

TEST_F(DeviceTest, TheExchangeLogReadsBackAsBlocksAndControlBytes) {
  StartRegister();
  DeviceOptions options = RegisterOptions();
  options.log_path = (dir_ / "exchange.log").string();
  Device device = Opened(options);
  ASSERT_TRUE(Ran(device.Execute(0x11, std::string_view("30"))).ok());
  auto decoded = DecodeLog(options.log_path);
  ASSERT_TRUE(std::holds_alternative<std::vector<LogEntry>>(decoded)) << std::get<std::string>(decoded);
  using Kind = LogEntry::Kind;
  using Direction = LogEntry::Direction;
  std::vector<std::pair<Direction, Kind>> shape;
  for (const LogEntry& entry : std::get<std::vector<LogEntry>>(decoded)) {
    EXPECT_EQ(entry.record, 1);
    // Events are not traffic on the line, so they are left out of the sequence compared below.
    if (entry.kind == Kind::Event) continue;
    shape.emplace_back(entry.direction, entry.kind);
    if (entry.kind == Kind::RequestBlock) {
      // STX, the count 5, code 0x11, password 30 as four bytes with the low one first, then the
      // check: 05 ^ 11 ^ 1E = 0A. The STX is not part of the check.
      EXPECT_EQ(entry.bytes, (std::vector<std::uint8_t>{0x02, 0x05, 0x11, 0x1E, 0x00, 0x00, 0x00, 0x0A}));
      EXPECT_EQ(entry.code, 0x11);
    }
    if (entry.kind == Kind::AnswerBlock) {
      EXPECT_EQ(entry.code, 0x11);
      EXPECT_EQ(entry.error_code, 0x00);
      EXPECT_EQ(entry.check_ok, true);
      // The block's length follows from its second byte: STX and the count, as many bytes as the
      // count says, and the check byte.
      EXPECT_EQ(entry.bytes.size(), 2u + entry.bytes.at(1) + 1u);
    }
  }
  // A NAK to an ENQ means that the register has no answer waiting and will take a request. The
  // closing ENQ and NAK show that it has nothing more to send after the ACK.
  const std::vector<std::pair<Direction, Kind>> expected = {
      {Direction::ToRegister, Kind::Enq},           {Direction::FromRegister, Kind::Nak},
      {Direction::ToRegister, Kind::RequestBlock},  {Direction::FromRegister, Kind::Ack},
      {Direction::FromRegister, Kind::AnswerBlock}, {Direction::ToRegister, Kind::Ack},
      {Direction::ToRegister, Kind::Enq},           {Direction::FromRegister, Kind::Nak},
  };
  EXPECT_EQ(shape, expected);
  EXPECT_TRUE(std::holds_alternative<std::string>(DecodeLog((dir_ / "none.log").string())));
  // Cut at its NUL, the path would name the log above.
  EXPECT_TRUE(std::holds_alternative<std::string>(DecodeLog(options.log_path + std::string(1, '\0') + "x")));
}

TEST_F(DeviceTest, SearchFindsTheRegisterAtItsSpeed) {
  StartRegister({"--speed", "0"});  // the first speed code probed: no wait for the others
  // Cut at its NUL, the second path would name the register itself: it names no device.
  const std::vector<std::string> paths = {(dir_ / "no-such-device").string(), sim_->device() + std::string(1, '\0') + "x",
                                          sim_->device()};
  // Collects each path and speed that the search tries, so the test can tell how far it went on
  // each path.
  std::vector<std::pair<std::string, int>> probes;
  const std::vector<Found> found =
      Search(paths, [&probes](const std::string& path, int speed) { probes.emplace_back(path, speed); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, sim_->device());
  EXPECT_EQ(found[0].speed_code, 0);
  EXPECT_EQ(probes.size(), 15u);  // seven speeds for each path that is none, one for the register
}

TEST(CodesTest, GeneratedFromTheCodecsTables) {
  const std::vector<CodeInfo> codes = Codes();
  EXPECT_EQ(codes.size(), 110u);
  const std::optional<CodeInfo> status = Code(0x11);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->request.size(), 1u);
  EXPECT_EQ(status->request[0].width, 4);
  EXPECT_FALSE(status->request[0].text);
  EXPECT_TRUE(status->special_layout);
  EXPECT_EQ(status->answer_layout.substr(0, 12), "1,c2,2,1,1,1");
  const std::optional<CodeInfo> write = Code(0x1E);
  ASSERT_TRUE(write.has_value());
  ASSERT_EQ(write->request.size(), 5u);
  // This field has no width in the table: the register has to be asked for it, which is why 0x1E
  // is preceded by a 0x2E query.
  EXPECT_TRUE(write->request[4].sized_by_register);
  EXPECT_EQ(Code(0x2D)->answer_layout, "t40,2,1");
  EXPECT_EQ(Code(0x12)->request[2].width, 20);
  EXPECT_TRUE(Code(0x12)->request[2].text);
  // An empty layout belongs to a known command whose answer carries no fields; an unknown code, as
  // below, gives no entry at all.
  EXPECT_EQ(Code(0x16)->answer_layout, "");
  EXPECT_FALSE(Code(0x00).has_value());
  EXPECT_STREQ(Version(), "2.4");
}

}  // namespace
}  // namespace mirto
