// The termios port over real pseudo-terminals: the test plays the register on the master side.
#include "platform/serial_tty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/device_lock.h"
#include "support/pty_pair.h"
#include "support/run_in_child.h"
#include "support/scoped_port_table.h"
#include "support/temp_dir.h"

namespace mirto::platform {
namespace {

using mirto::testing::PtyPair;
using mirto::testing::SameLineSettings;
using mirto::testing::ScopedPortTable;
using mirto::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSpeed115200 = 6;  // speed codes
// Wide bounds: these only catch hangs and spins, they measure nothing.
constexpr auto kPrompt = std::chrono::seconds(3);

// Takes bytes from the port until `count` have come or `within` has passed.
Bytes Receive(SerialTty& port, std::size_t count, milliseconds within = milliseconds(5000)) {
  Bytes got;
  const auto deadline = steady_clock::now() + within;
  while (got.size() < count && !port.Lost() && steady_clock::now() < deadline) {
    if (auto b = port.PollByte()) {
      got.push_back(*b);
    } else {
      port.AwaitInput(std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now()));
    }
  }
  return got;
}

void SendAll(SerialTty& port, const Bytes& bytes) {
  for (std::uint8_t b : bytes) port.SendByte(b);
}

double CpuSeconds() {
  timespec ts = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class SerialTtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    std::filesystem::create_directory(temp_ / "locks");
    std::filesystem::create_symlink(pty_.slave_path(), link_);
  }

  TempDir temp_;
  PtyPair pty_;
  std::string link_ = (temp_ / "by-id-link").string();
  // COM1 is the pty, COM2 a link to it, COM3 not present, COM4 a missing path.
  ScopedPortTable table_{{pty_.slave_path(), link_, "", (temp_ / "no-such-device").string()},
                         (temp_ / "locks").string()};
};

struct SpeedCase {
  std::uint8_t speed_code;
  speed_t expected;
};

TEST_F(SerialTtyTest, SetsRaw8N2WithoutFlowControlAtEverySpeedTheProtocolUses) {
  // Written out, not taken from the speed table that the port reads.
  const SpeedCase cases[] = {{0, B2400}, {1, B4800}, {2, B9600}, {3, B19200}, {4, B38400}, {5, B57600}, {6, B115200}};
  for (const SpeedCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "speed code " << int{c.speed_code});
    SerialTty port;
    ASSERT_TRUE(port.Open(1, c.speed_code));
    const std::optional<termios> seen = pty_.SlaveSettings();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(cfgetospeed(&*seen), c.expected);
    EXPECT_EQ(cfgetispeed(&*seen), c.expected);
    EXPECT_EQ(seen->c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_NE(seen->c_cflag & CSTOPB, 0u);
    EXPECT_EQ(seen->c_cflag & (PARENB | CRTSCTS), 0u);
    EXPECT_EQ(seen->c_cflag & (CLOCAL | CREAD | HUPCL), tcflag_t{CLOCAL | CREAD | HUPCL});
    EXPECT_EQ(seen->c_iflag & (IXON | IXOFF | IXANY | INPCK | ISTRIP | PARMRK | ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(seen->c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(seen->c_oflag & OPOST, 0u);
    EXPECT_EQ(seen->c_cc[VMIN], 1);
    EXPECT_EQ(seen->c_cc[VTIME], 0);
    EXPECT_FALSE(port.Lost());
    port.Close();
  }
}

TEST_F(SerialTtyTest, BytesPassUntouchedBothWays) {
  // LF, CR, XON, XOFF, DEL, and the bytes a cooked terminal would act on (^C, ^D, ^Z, NUL, 0xFF).
  const Bytes bytes = {0x0A, 0x0D, 0x11, 0x13, 0x7F, 0x03, 0x04, 0x1A, 0x00, 0xFF, 0x0D, 0x0A};
  SerialTty port;
  ASSERT_TRUE(port.Open(1, kSpeed115200));
  ASSERT_TRUE(pty_.Write(bytes));
  EXPECT_EQ(Receive(port, bytes.size()), bytes);
  SendAll(port, bytes);
  port.Drain();
  // Exactly the bytes sent: no CR added, no echo of what the far end sent.
  EXPECT_EQ(pty_.ReadUntilQuiet(milliseconds(100)), bytes);
  EXPECT_FALSE(port.Lost());
  port.Close();
}

TEST_F(SerialTtyTest, InputReceivedBeforeTheOpenIsDropped) {
  // Whether the earlier settings held the bytes as a line or as raw input.
  for (bool canonical : {true, false}) {
    SCOPED_TRACE(canonical ? "left canonical" : "left raw");
    std::optional<termios> earlier = pty_.SlaveSettings();
    ASSERT_TRUE(earlier.has_value());
    if (!canonical) earlier->c_lflag &= ~tcflag_t{ICANON};
    ASSERT_TRUE(pty_.SetSlaveSettings(*earlier));
    ASSERT_TRUE(pty_.Write({0x06, 0x15, 0x06, 0x0A}));  // a whole line, so a canonical slave shows it too
    ASSERT_TRUE(pty_.WaitSlaveInput());
    SerialTty port;
    ASSERT_TRUE(port.Open(1, kSpeed115200));
    EXPECT_EQ(port.PollByte(), std::nullopt);
    ASSERT_TRUE(pty_.Write({0x02, 0x03}));
    EXPECT_EQ(Receive(port, 2), (Bytes{0x02, 0x03}));
    port.AwaitInput(milliseconds(20));
    EXPECT_EQ(port.PollByte(), std::nullopt);
    port.Close();
    (void)pty_.ReadUntilQuiet(milliseconds(10));  // the echo of the stale line
  }
}

TEST_F(SerialTtyTest, CloseBringsBackTheEarlierSettings) {
  std::optional<termios> earlier = pty_.SlaveSettings();
  ASSERT_TRUE(earlier.has_value());
  // What another program might leave: cooked, 7E1, hardware flow control, 1200 bit/s.
  earlier->c_cflag = (earlier->c_cflag & ~(CSIZE | CSTOPB)) | CS7 | PARENB | CRTSCTS;
  earlier->c_iflag |= IXON | ICRNL;
  earlier->c_lflag |= ICANON | ECHO;
  cfsetospeed(&*earlier, B1200);
  cfsetispeed(&*earlier, B1200);
  ASSERT_TRUE(pty_.SetSlaveSettings(*earlier));
  earlier = pty_.SlaveSettings();

  SerialTty port;
  ASSERT_TRUE(port.Open(1, kSpeed115200));
  port.SendByte(0x05);
  port.Close();

  const std::optional<termios> after = pty_.SlaveSettings();
  ASSERT_TRUE(SameLineSettings(earlier, after));
  EXPECT_EQ(cfgetospeed(&*after), B1200);
  EXPECT_EQ(0, std::memcmp(after->c_cc, earlier->c_cc, sizeof after->c_cc));
}

TEST_F(SerialTtyTest, RefusesWhatItCannotOpenAndLeavesNothingBehind) {
  temp_.Write("plain-file", "not a terminal");
  setenv("MIRTO_COM4", (temp_ / "plain-file").string().c_str(), 1);
  const struct {
    std::uint8_t port;
    std::uint8_t speed_code;
    const char* why;
  } cases[] = {
      {3, kSpeed115200, "port not present (empty variable)"},
      {4, kSpeed115200, "regular file"},
      {0, kSpeed115200, "port 0"},
      {5, kSpeed115200, "port 5"},
      {1, 7, "speed code past the table"},
      {1, 255, "speed code 255"},
  };
  const std::optional<termios> before = pty_.SlaveSettings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SerialTty port(milliseconds(100));
    EXPECT_FALSE(port.Open(c.port, c.speed_code));
  }
  setenv("MIRTO_COM4", (temp_ / "no-such-device").string().c_str(), 1);
  SerialTty missing(milliseconds(100));
  EXPECT_FALSE(missing.Open(4, kSpeed115200));
  setenv("MIRTO_COM4", "", 1);
  const std::optional<termios> after = pty_.SlaveSettings();
  EXPECT_EQ(after->c_lflag, before->c_lflag);
  EXPECT_EQ(cfgetospeed(&*after), cfgetospeed(&*before));
  EXPECT_TRUE(std::filesystem::is_empty(temp_ / "locks"));
  // Nothing left held: the port opens at once afterwards.
  SerialTty port(milliseconds(100));
  EXPECT_TRUE(port.Open(1, kSpeed115200));
  port.Close();
}

TEST_F(SerialTtyTest, PeerHangingUpMidAnswerEndsPromptlyWithoutSpinning) {
  SerialTty port;
  ASSERT_TRUE(port.Open(1, kSpeed115200));
  struct stat device = {};
  ASSERT_EQ(stat(pty_.slave_path().c_str(), &device), 0);
  ASSERT_TRUE(pty_.Write({0x02, 0x10, 0x80}));  // STX, a count, then the far end is gone
  pty_.HangUp();

  const double cpu_before = CpuSeconds();
  const auto start = steady_clock::now();
  const Bytes got = Receive(port, 20, milliseconds(10000));
  EXPECT_TRUE(port.Lost());
  EXPECT_LT(steady_clock::now() - start, kPrompt);
  EXPECT_LT(CpuSeconds() - cpu_before, 0.5);
  EXPECT_LE(got.size(), 3u);

  // Sending to a dead line and waiting for it neither hangs nor spins.
  SendAll(port, Bytes(300, 0x55));
  port.Drain();
  port.AwaitInput(std::chrono::seconds(10));
  EXPECT_LT(steady_clock::now() - start, kPrompt);
  port.Close();
  EXPECT_LT(steady_clock::now() - start, kPrompt);

  // The lock has gone with the close.
  const int lock = open(LockFilePath(device.st_rdev).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  close(lock);
}

TEST_F(SerialTtyTest, TheSecondOpenOfADeviceWaitsForTheFirstToClose) {
  SerialTty first;
  ASSERT_TRUE(first.Open(1, kSpeed115200));
  // A link to the same device shares its lock, as does the same path.
  for (std::uint8_t port_number : {1, 2}) {
    SerialTty second(milliseconds(100));
    EXPECT_FALSE(second.Open(port_number, kSpeed115200)) << "COM" << int{port_number};
  }

  struct stat device = {};
  ASSERT_EQ(stat(pty_.slave_path().c_str(), &device), 0);
  const int lock = open(LockFilePath(device.st_rdev).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_NE(flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock file is held while the port is open";
  close(lock);

  std::atomic<bool> first_closed{false};
  std::atomic<bool> opened_after_close{false};
  std::thread waiter([&] {
    SerialTty second;
    if (second.Open(2, kSpeed115200)) {
      opened_after_close = first_closed.load();
      second.Close();
    }
  });
  // A round trip through the first port while the second waits.
  ASSERT_TRUE(pty_.Write({0x06}));
  EXPECT_EQ(Receive(first, 1), Bytes{0x06});
  first_closed = true;
  first.Close();
  waiter.join();
  EXPECT_TRUE(opened_after_close);
}

TEST_F(SerialTtyTest, TwoDriversStartedAtOnceSendWholeBlocksOneAfterTheOther) {
  auto run = [](std::uint8_t port_number, std::uint8_t fill) {
    SerialTty port;
    if (!port.Open(port_number, kSpeed115200)) return;
    for (int i = 0; i < 64; ++i) port.SendByte(fill);
    port.Drain();
    port.Close();
  };
  std::thread a(run, 1, 0xAA);
  std::thread b(run, 2, 0xBB);  // through the link
  const Bytes got = pty_.Read(128, milliseconds(10000));
  a.join();
  b.join();
  ASSERT_EQ(got.size(), 128u);
  const Bytes aa(64, 0xAA);
  const Bytes bb(64, 0xBB);
  const Bytes head(got.begin(), got.begin() + 64);
  const Bytes tail(got.begin() + 64, got.end());
  EXPECT_TRUE((head == aa && tail == bb) || (head == bb && tail == aa));
}

TEST_F(SerialTtyTest, LeavesALineAnotherToolHoldsAlone) {
  const int other = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  const std::optional<termios> before = pty_.SlaveSettings();
  SerialTty port(milliseconds(100));
  EXPECT_FALSE(port.Open(1, kSpeed115200));
  const std::optional<termios> after = pty_.SlaveSettings();
  EXPECT_EQ(after->c_lflag, before->c_lflag);
  EXPECT_EQ(after->c_cflag, before->c_cflag);
  close(other);
}

TEST_F(SerialTtyTest, CloseLetsTheBytesSentBeforeItGoOut) {
  SerialTty port;
  ASSERT_TRUE(port.Open(1, kSpeed115200));
  SendAll(port, {0x06, 0x05, 0x15});
  port.Close();
  EXPECT_EQ(pty_.Read(3), (Bytes{0x06, 0x05, 0x15}));
}

TEST_F(SerialTtyTest, DrainWaitsAtLeastTheWireTimeOfTheBlock) {
  SerialTty port;
  ASSERT_TRUE(port.Open(1, 4));  // 38400 bit/s: 100 bytes are 28.6 ms on the wire
  const auto start = steady_clock::now();
  SendAll(port, Bytes(100, 0x30));
  port.Drain();
  EXPECT_GE(steady_clock::now() - start, std::chrono::microseconds(100 * 11 * 1000000 / 38400));
  EXPECT_EQ(pty_.Read(100).size(), 100u);
  port.Close();
}

// A byte written well after the others (the NAK 50 ms after an ENQ) is on the line one character
// time after its own write, not after the first byte's: the settings are put back only then, also
// when a stop is asked (the port's flag, which a program's stop signal sets).
constexpr std::uint8_t kSpeed2400 = 0;
constexpr std::chrono::microseconds kCharacterAt2400(11 * 1000000 / 2400);

TEST_F(SerialTtyTest, CloseWaitsUntilALateByteIsOnTheLine) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stop asked" : "no stop");
    std::atomic<bool> stop{false};
    SerialTty port;
    port.UseCancelFlag(&stop);
    ASSERT_TRUE(port.Open(1, kSpeed2400));
    port.SendByte(0x05);
    const timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
    const auto start = steady_clock::now();
    port.SendByte(0x15);
    if (stopping) {
      stop.store(true);
      EXPECT_TRUE(port.StopAsked());
    }
    port.Close();
    EXPECT_GE(steady_clock::now() - start, kCharacterAt2400);
    EXPECT_EQ(pty_.Read(2), (Bytes{0x05, 0x15}));
  }
}

}  // namespace
}  // namespace mirto::platform
