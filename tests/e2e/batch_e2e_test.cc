// The real driver against the virtual register on a pseudo-terminal, one temporary directory per
// test as the current directory. Every MIRTO_COMn is set for every run: to the register's device,
// to a silent pseudo-terminal, or to "" (not present), so no run can reach real hardware.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/driver_process.h"
#include "support/pty_pair.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

const Ports kNoPorts = {"", "", "", ""};

Ports OnlyPort(int number, const std::string& device) {
  Ports ports = kNoPorts;
  ports[number - 1] = device;
  return ports;
}

// "mirtof.cfg" with the given speed code; "PATH_D=" names "mirto.cfg" in the same directory.
std::string StartupSettings(int speed_code) {
  return "DSPEED=" + std::to_string(speed_code) + "\r\nLOG_ON=0\r\nPATH_D=mirto.cfg\r\n";
}

// The request blocks the register received, count byte to last data byte, from its -v trace
// ("0.001234 < 05 ENQ": one received byte a line).
std::vector<Bytes> RequestBlocks(const std::string& trace) {
  const Bytes received = ReceivedBytes(trace);
  std::vector<Bytes> blocks;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i] != 0x02 || i + 1 >= received.size()) continue;  // only STX starts a block
    const std::size_t count = received[i + 1];
    if (i + 1 + count >= received.size()) break;
    blocks.emplace_back(received.begin() + static_cast<std::ptrdiff_t>(i + 1),
                        received.begin() + static_cast<std::ptrdiff_t>(i + 2 + count));
    i += 2 + count;  // past the check byte
  }
  return blocks;
}

// A complete result line of a successful 0x11: the head and the 30 fields of the status layout.
bool IsStatusLine(const std::string& line) {
  return line.rfind("0,11,00,", 0) == 0 && std::count(line.begin(), line.end(), ',') == 32 &&
         line.find("<no CR LF>") == std::string::npos;
}

class BatchE2eTest : public ::testing::Test {
 protected:
  // A register at speed code 2 on COM2, tracing into a file outside the driver's directory.
  void StartRegister(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--speed", "2", "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.emplace(args, trace_dir_ / "sim.trace");
    ASSERT_TRUE(sim_->started());
    dir_.Write("mirtof.cfg", StartupSettings(2));
  }
  [[nodiscard]] Ports RegisterOnCom2() const { return OnlyPort(2, sim_->device()); }
  [[nodiscard]] std::string Trace() const { return trace_dir_.Read("sim.trace"); }

  TempDir dir_;
  TempDir trace_dir_;
  std::optional<SimProcess> sim_;
};

TEST_F(BatchE2eTest, OneResultLinePerInputLineTheEmptyMiddleLineToo) {
  StartRegister();
  dir_.Write("in.dat", "30\r\n\r\n30\r\n");
  EXPECT_EQ(RunDriver(dir_.path(), {"2", "11"}, WithPorts(RegisterOnCom2())), 0);
  const std::vector<std::string> lines = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(lines.size(), 3u) << dir_.Read("out.dat");
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("0,11,00,", 0), 0u) << line;
  const std::vector<Bytes> requests = RequestBlocks(Trace());
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], (Bytes{0x05, 0x11, 0x1E, 0x00, 0x00, 0x00}));
  EXPECT_EQ(requests[1], (Bytes{0x05, 0x11, 0x00, 0x00, 0x00, 0x00}));  // no parameters
  EXPECT_EQ(dir_.Read("in.dat"), "30\r\n\r\n30\r\n");
}

TEST_F(BatchE2eTest, CommandCodeInEitherCase) {
  StartRegister();
  struct Case {
    const char* code;
    const char* line;
    Bytes request;  // the last request block
  };
  const Case cases[] = {
      // Table 4, row 1, field 1: a 2-byte number; the pre-query reports its size first.
      {"1e", "0,4,1,1,7", {0x0B, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x01, 0x07, 0x00}},
      {"1E", "0,4,1,1,8", {0x0B, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x01, 0x08, 0x00}},
      // 0x0A has no request count: an empty block goes out (0xA0 would carry 12 bytes).
      {"0a", "", {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    dir_.Write("in.dat", std::string(c.line) + "\r\n");
    EXPECT_EQ(RunDriver(dir_.path(), {"2", c.code}, WithPorts(RegisterOnCom2())), 0);
    EXPECT_EQ(CrLfLines(dir_.Read("out.dat")).size(), 1u);
    const std::vector<Bytes> requests = RequestBlocks(Trace());
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), c.request);
  }
  // The register answered the empty block too.
  EXPECT_EQ(dir_.Read("out.dat").rfind("0,", 0), 0u) << dir_.Read("out.dat");
}

TEST_F(BatchE2eTest, TableReadIsPrecededByTheStructureQuery) {
  StartRegister();
  // Table 2, row 3, field 1 (a 4-byte number): 0x2E gets fields one, two and four.
  dir_.Write("in.dat", "0,2,3,1\r\n");
  EXPECT_EQ(RunDriver(dir_.path(), {"2", "1F"}, WithPorts(RegisterOnCom2())), 0);
  const std::vector<Bytes> requests = RequestBlocks(Trace());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (Bytes{0x07, 0x2E, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01}));
  EXPECT_EQ(requests[1], (Bytes{0x09, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x01}));
  const std::vector<std::string> lines = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(lines.size(), 1u);
  // The value is read with the size the pre-query reported: four bytes, not zero.
  EXPECT_EQ(lines[0].rfind("0,1F,00,", 0), 0u) << lines[0];
  EXPECT_NE(lines[0], "0,1F,00,0");
}

TEST_F(BatchE2eTest, LineFeedAloneAndCrLfGiveTheSameFramesAndLines) {
  StartRegister();
  dir_.Write("in.dat", "0,2,3,1\r\n0,4,2,2\r\n");
  EXPECT_EQ(RunDriver(dir_.path(), {"2", "1F"}, WithPorts(RegisterOnCom2())), 0);
  const std::string crlf_out = dir_.Read("out.dat");
  const std::vector<Bytes> crlf_requests = RequestBlocks(Trace());

  dir_.Write("in.dat", "0,2,3,1\n0,4,2,2\n");
  EXPECT_EQ(RunDriver(dir_.path(), {"2", "1F"}, WithPorts(RegisterOnCom2())), 0);
  const std::vector<Bytes> all_requests = RequestBlocks(Trace());
  ASSERT_EQ(crlf_requests.size(), 4u);
  ASSERT_EQ(all_requests.size(), 8u);
  EXPECT_EQ(std::vector<Bytes>(all_requests.begin() + 4, all_requests.end()), crlf_requests);
  EXPECT_EQ(dir_.Read("out.dat"), crlf_out);
  EXPECT_EQ(CrLfLines(crlf_out).size(), 2u);
}

TEST_F(BatchE2eTest, SpeedChangeHoldsForTheFollowingLinesAndIsSaved) {
  StartRegister();
  // The register moves to speed code 3 after the first line; the second line only reaches it if
  // the driver moved too.
  dir_.Write("in.dat", "0,2,3,100\r\n0,2,3,100\r\n");
  EXPECT_EQ(RunDriver(dir_.path(), {"2", "14"}, WithPorts(RegisterOnCom2())), 0);
  EXPECT_EQ(CrLfLines(dir_.Read("out.dat")), (std::vector<std::string>{"0,14,00", "0,14,00"}));
  const std::vector<std::string> config = CrLfLines(dir_.Read("mirto.cfg"));
  ASSERT_EQ(config.size(), 4u) << dir_.Read("mirto.cfg");
  EXPECT_EQ(config[1], "DSPEED=3");
  EXPECT_EQ(config[2], "LOG_ON=0");
  EXPECT_EQ(config[3], "PATH_D=mirto.cfg");
  EXPECT_EQ(dir_.Read("mirtof.cfg"), StartupSettings(2));  // the start-up file is another file
}

TEST_F(BatchE2eTest, RefusedSpeedChangeKeepsTheOldSpeedAndTheFile) {
  StartRegister();
  // The register refuses speed code 9 (error 02) and stays at 2; so does the driver, and the
  // second line, a change it accepts, still reaches it.
  dir_.Write("in.dat", "0,2,9,100\r\n0,2,4,100\r\n");
  EXPECT_EQ(RunDriver(dir_.path(), {"2", "14"}, WithPorts(RegisterOnCom2())), 0);
  EXPECT_EQ(CrLfLines(dir_.Read("out.dat")), (std::vector<std::string>{"0,14,02", "0,14,00"}));
  EXPECT_EQ(CrLfLines(dir_.Read("mirto.cfg"))[1], "DSPEED=4");
}

TEST_F(BatchE2eTest, RefusedSpeedChangeWritesNoConfigurationFile) {
  StartRegister({"--fault", "error:0x14:0x50"});
  dir_.Write("in.dat", "0,2,3,100\r\n0,2,3,100\r\n");
  EXPECT_EQ(RunDriver(dir_.path(), {"2", "14"}, WithPorts(RegisterOnCom2())), 0);
  EXPECT_EQ(CrLfLines(dir_.Read("out.dat")), (std::vector<std::string>{"0,14,50", "0,14,50"}));
  EXPECT_FALSE(dir_.Exists("mirto.cfg"));
}

TEST(BatchE2eFilesTest, MissingInputIsCreatedEmptyAndOutputIsEmpty) {
  TempDir dir;
  dir.Write("mirtof.cfg", StartupSettings(2));
  dir.Write("out.dat", "old\r\n");
  EXPECT_EQ(RunDriver(dir.path(), {"2", "11"}, WithPorts(kNoPorts)), 0);
  EXPECT_TRUE(dir.Exists("in.dat"));
  EXPECT_EQ(dir.Read("in.dat"), "");
  EXPECT_TRUE(dir.Exists("out.dat"));
  EXPECT_EQ(dir.Read("out.dat"), "");
}

TEST(BatchE2eFilesTest, EmptyInputGivesEmptyOutput) {
  TempDir dir;
  dir.Write("mirtof.cfg", StartupSettings(2));
  dir.Write("in.dat", "");
  EXPECT_EQ(RunDriver(dir.path(), {"2", "11"}, WithPorts(kNoPorts)), 0);
  EXPECT_TRUE(dir.Exists("out.dat"));
  EXPECT_EQ(dir.Read("out.dat"), "");
}

TEST(BatchE2eFilesTest, ParameterErrorsLeaveTheDataFilesAlone) {
  const std::vector<std::vector<std::string>> cases = {
      {"5"}, {"2", "5"}, {"2", "123"}, {"2", "G1"}, {"2", "1G"}, {"0", "11"}, {"5", "11"}, {"40", "11"},
      {"search", "11"}, {"Search"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    TempDir dir;
    dir.Write("in.dat", "30\r\n");
    dir.Write("out.dat", "old\r\n");
    EXPECT_EQ(RunDriver(dir.path(), args, WithPorts(kNoPorts)), 1);
    EXPECT_EQ(dir.Read("in.dat"), "30\r\n");
    EXPECT_EQ(dir.Read("out.dat"), "old\r\n");
    EXPECT_TRUE(dir.Exists("mirtof.cfg"));  // read, or created, before the arguments are looked at
  }
  TempDir empty;
  EXPECT_EQ(RunDriver(empty.path(), {"2", "G1"}, WithPorts(kNoPorts)), 1);
  EXPECT_FALSE(empty.Exists("in.dat"));
  EXPECT_FALSE(empty.Exists("out.dat"));
}

TEST(BatchE2eFilesTest, AbsentPortAndRefusedSpeedCodeAreWrittenPerLine) {
  struct Case {
    int speed_code;
    const char* expected;
  };
  for (const Case& c : {Case{2, "3,\r\n3,\r\n"}, Case{7, "4,\r\n4,\r\n"}}) {
    SCOPED_TRACE(c.speed_code);
    TempDir dir;
    dir.Write("mirtof.cfg", StartupSettings(c.speed_code));
    dir.Write("in.dat", "30\r\n31\r\n");
    EXPECT_EQ(RunDriver(dir.path(), {"3", "11"}, WithPorts(kNoPorts)), 0);
    EXPECT_EQ(dir.Read("out.dat"), c.expected);
  }
}

TEST(BatchE2eSilentLineTest, NoRegisterGivesResultOneOnEveryLine) {
  PtyPair line;  // nobody answers on the master side
  ASSERT_TRUE(line.ok());
  TempDir dir;
  dir.Write("mirtof.cfg", StartupSettings(2));
  dir.Write("in.dat", "30\r\n\r\n");
  EXPECT_EQ(RunDriver(dir.path(), {"1", "11"}, WithPorts(OnlyPort(1, line.slave_path()))), 0);
  EXPECT_EQ(dir.Read("out.dat"), "1,\r\n1,\r\n");
}

// The stop signals end a waiting exchange at once: the terminal gets its settings back, the
// lines written stay, the interrupted line gets none, and the process ends by the signal.
TEST(BatchE2eSilentLineTest, StopSignalEndsTheWaitAndRestoresTheTerminal) {
  for (int stop : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(stop));
    PtyPair line;
    ASSERT_TRUE(line.ok());
    const std::optional<termios> before = line.SlaveSettings();
    ASSERT_TRUE(before.has_value());
    TempDir dir;
    dir.Write("mirtof.cfg", StartupSettings(2));
    dir.Write("in.dat", "30\r\n30\r\n");
    DriverProcess driver(dir.path(), {"1", "11"}, WithPorts(OnlyPort(1, line.slave_path())));
    ASSERT_TRUE(driver.started());
    PauseFor(milliseconds(700));  // well inside the first exchange's 4 s
    driver.Signal(stop);
    // Far less than the exchange would still take: the wait saw the signal.
    const std::optional<int> status = driver.Wait(milliseconds(2500));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFSIGNALED(*status));
    if (WIFSIGNALED(*status)) {
      EXPECT_EQ(WTERMSIG(*status), stop);
    }
    EXPECT_EQ(dir.Read("out.dat"), "");
    const std::optional<termios> after = line.SlaveSettings();
    EXPECT_TRUE(SameLineSettings(before, after));
  }
}

TEST_F(BatchE2eTest, SigtermMidBatchKeepsTheLinesWritten) {
  StartRegister();
  constexpr int kLines = 200;
  std::string in;
  for (int i = 0; i < kLines; ++i) in += "30\r\n";
  dir_.Write("in.dat", in);
  DriverProcess driver(dir_.path(), {"2", "11"}, WithPorts(RegisterOnCom2()));
  ASSERT_TRUE(driver.started());
  // Wait until a few lines are there, then stop it.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(30000);
  while (CrLfLines(dir_.Read("out.dat")).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    PauseFor(milliseconds(20));
  }
  driver.Signal(SIGTERM);
  const std::optional<int> status = driver.Wait(milliseconds(5000));
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);

  const std::string out = dir_.Read("out.dat");
  const std::vector<std::string> lines = CrLfLines(out);
  EXPECT_GE(lines.size(), 3u);
  EXPECT_LT(lines.size(), static_cast<std::size_t>(kLines));
  ASSERT_FALSE(lines.empty());
  // Whole lines only (the status carries the register's clock, so lines differ in the time).
  for (const std::string& line : lines) EXPECT_TRUE(IsStatusLine(line)) << line;

  // The port was released: the next run opens it and reaches the register again. The stopped run
  // finished the exchange it was in, so no answer was left waiting: its first line is answered.
  dir_.Write("in.dat", "30\r\n30\r\n");
  EXPECT_EQ(RunDriver(dir_.path(), {"2", "11"}, WithPorts(RegisterOnCom2())), 0);
  const std::vector<std::string> again = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(IsStatusLine(again[0])) << again[0];
  EXPECT_TRUE(IsStatusLine(again[1])) << again[1];
}

// A stop that comes once the register has taken the request finishes the exchange (the answer
// comes 1.5 s after the ACK) and writes its line before the run ends by the signal.
TEST_F(BatchE2eTest, AStopAfterTheRegisterTookTheRequestWritesItsLine) {
  StartRegister({"--fault", "delay-answer:1500"});
  dir_.Write("in.dat", "30\r\n30\r\n");
  DriverProcess driver(dir_.path(), {"2", "11"}, WithPorts(RegisterOnCom2()));
  ASSERT_TRUE(driver.started());
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  while (Trace().find("request 0x11") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    PauseFor(milliseconds(10));
  }
  driver.Signal(SIGINT);
  const std::optional<int> status = driver.Wait(milliseconds(10000));
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
  const std::vector<std::string> lines = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(lines.size(), 1u) << dir_.Read("out.dat");  // the second line is not run
  EXPECT_TRUE(IsStatusLine(lines[0])) << lines[0];
}

}  // namespace
}  // namespace mirto::testing
