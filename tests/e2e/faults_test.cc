// Faults around the real binary: files that cannot be written or read, a log that is read-only,
// a settings path that is gone, a register that hangs up or sends noise, a killed driver, two
// drivers on one line, and a long batch with the register's faults mixed in. Each test runs the
// driver in its own temporary directory with every MIRTO_COMn set (to the virtual register or "")
// and its lock files in a temporary directory too.
//
// The long batch runs 300 lines here; MIRTO_LONG_TESTS=1 makes it 10,000 (about ten minutes).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/register_fixture.h"
#include "support/driver_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string Repeat(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// The received bytes read as ENQ, ACK, NAK and whole request blocks with a good check byte, one
// after the other; the number of blocks, or nothing at the first byte that does not fit.
std::optional<int> WholeBlocks(const Bytes& received) {
  int blocks = 0;
  for (std::size_t i = 0; i < received.size();) {
    const std::uint8_t b = received[i];
    if (b == 0x05 || b == 0x06 || b == 0x15) {
      ++i;
      continue;
    }
    if (b != 0x02 || i + 1 >= received.size()) return std::nullopt;
    const std::size_t count = received[i + 1];
    if (i + count + 2 >= received.size()) return std::nullopt;
    std::uint8_t check = 0;
    for (std::size_t k = 0; k <= count; ++k) check ^= received[i + 1 + k];
    if (received[i + count + 2] != check) return std::nullopt;
    ++blocks;
    i += count + 3;
  }
  return blocks;
}

class FaultsTest : public RegisterFixture {
 protected:
  // mirtof.cfg for speed code 2, the log as given; PATH_D names mirto.cfg (or `config_path`).
  void WriteSettings(bool log_on, const std::string& config_path = "mirto.cfg") const {
    dir_.Write("mirtof.cfg", std::string("DSPEED=2\r\nLOG_ON=") + (log_on ? "1" : "0") + "\r\nPATH_D=" + config_path +
                                 "\r\n");
  }
};

// --- files ---------------------------------------------------------------------------------

TEST_F(FaultsTest, OutputOnAFullDeviceIsTheWriteFailureStop) {
  WriteSettings(false);
  dir_.Write("in.dat", "\r\n\r\n");
  std::filesystem::create_symlink("/dev/full", dir_ / "out.dat");
  DriverProcess driver(dir_.path(), {"1", "FC"}, NoPorts());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 101);
  EXPECT_EQ(driver.Stdout(), kRuntimeError101);
  EXPECT_EQ(dir_.Read("in.dat"), "\r\n\r\n");
}

// A file that fills up in the middle of the ninth line (RLIMIT_FSIZE 34, SIGXFSZ at its default:
// the driver must not be killed by it; the stop's message, 32 bytes, still fits into standard
// output): the eight whole lines stay, the torn start of the ninth is cut off, and the run ends
// with the write failure stop.
TEST_F(FaultsTest, LinesWrittenBeforeAWriteFailureStay) {
  WriteSettings(false);
  dir_.Write("in.dat", Repeat("\r\n", 10));
  DriverOptions options = NoPorts();
  options.file_size_limit = 34;  // "3," CR LF eight times, and half of the ninth
  DriverProcess driver(dir_.path(), {"1", "FC"}, options);
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 101);
  EXPECT_EQ(driver.Stdout(), kRuntimeError101);
  EXPECT_EQ(dir_.Read("out.dat"), Repeat("3,\r\n", 8));
}

// "in.dat" that opens but cannot be read (a directory: works for root as well): the error stop,
// after "out.dat" was made; nothing is written into it.
TEST_F(FaultsTest, InputThatCannotBeReadIsTheErrorStop) {
  WriteSettings(false);
  std::filesystem::create_directory(dir_ / "in.dat");
  DriverProcess driver(dir_.path(), {"1", "FC"}, NoPorts());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 5);  // EISDIR: access denied
  EXPECT_EQ(driver.Stdout(), "Runtime error 005 at 0000:0000.\n");
  EXPECT_TRUE(dir_.Exists("out.dat"));
  EXPECT_EQ(dir_.Read("out.dat"), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "in.dat"));
}

TEST_F(FaultsTest, InputWithoutReadPermissionIsAccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  WriteSettings(false);
  dir_.Write("in.dat", "\r\n");
  std::filesystem::permissions(dir_ / "in.dat", std::filesystem::perms::none);
  DriverProcess driver(dir_.path(), {"1", "FC"}, NoPorts());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 5);
  EXPECT_EQ(driver.Stdout(), "Runtime error 005 at 0000:0000.\n");
  EXPECT_EQ(dir_.Read("out.dat"), "");
  std::filesystem::permissions(dir_ / "in.dat", std::filesystem::perms::owner_all);
  EXPECT_EQ(dir_.Read("in.dat"), "\r\n");  // never emptied
}

TEST_F(FaultsTest, ReadOnlyDirectoryIsAccessDeniedBeforeInputIsRead) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  WriteSettings(false);
  dir_.Write("in.dat", "\r\n");
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  DriverProcess driver(dir_.path(), {"1", "FC"}, NoPorts());
  ASSERT_TRUE(driver.started());
  const int code = driver.ExitCode();
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(driver.Stdout(), "Runtime error 005 at 0000:0000.\n");
  EXPECT_FALSE(dir_.Exists("out.dat"));
  EXPECT_EQ(dir_.Read("in.dat"), "\r\n");
}

// "out.dat" that cannot be created (a directory of that name: works for root as well).
TEST_F(FaultsTest, OutputThatCannotBeCreatedStopsBeforeInputIsLookedAt) {
  WriteSettings(false);
  std::filesystem::create_directory(dir_ / "out.dat");
  DriverProcess driver(dir_.path(), {"1", "FC"}, NoPorts());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 5);
  EXPECT_EQ(driver.Stdout(), "Runtime error 005 at 0000:0000.\n");
  EXPECT_FALSE(dir_.Exists("in.dat"));  // a missing in.dat would have been created
}

TEST_F(FaultsTest, ReadOnlyLogIsMadeWritableAndAppendedTo) {
  StartRegister();
  WriteSettings(true);
  const std::string earlier = "an earlier record\r\n\r\n";
  dir_.Write("downlev.log", earlier);
  std::filesystem::permissions(dir_ / "downlev.log", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);
  dir_.Write("in.dat", "\r\n");
  DriverProcess driver(dir_.path(), {"1", "FC"}, WithRegister());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 0);
  const std::vector<std::string> out = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(IsDeviceTypeLine(out[0])) << out[0];
  const auto perms = std::filesystem::status(dir_ / "downlev.log").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
  const std::string log = dir_.Read("downlev.log");
  EXPECT_EQ(log.compare(0, earlier.size(), earlier), 0);
  EXPECT_GT(log.size(), earlier.size());
  // "Конец выполнения команды" and the empty line end the new record.
  const std::string end = "\x8A\xAE\xAD\xA5\xE6 \xA2\xEB\xAF\xAE\xAB\xAD\xA5\xAD\xA8\xEF \xAA\xAE\xAC\xA0\xAD\xA4\xEB\r\n\r\n";
  ASSERT_GE(log.size(), end.size());
  EXPECT_EQ(log.substr(log.size() - end.size()), end);
}

// After a successful 0x14 the configuration file is rewritten; its folder is gone: path not
// found stop. The line before (its exchange failed: the register refused all 11 requests) stays,
// the 0x14 that succeeded gets none.
TEST_F(FaultsTest, MissingConfigurationFolderAfterSpeedChangeIsTheErrorStop) {
  StartRegister({"--fault", "nak-request:11"});
  WriteSettings(false, "gone/mirto.cfg");
  dir_.Write("in.dat", "0,2,2,150\r\n0,2,2,150\r\n0,2,2,150\r\n");
  DriverProcess driver(dir_.path(), {"1", "14"}, WithRegister());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 3);
  EXPECT_EQ(driver.Stdout(), "Runtime error 003 at 0000:0000.\n");
  EXPECT_EQ(dir_.Read("out.dat"), "1,\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
}

// --- the register ----------------------------------------------------------------------------

// The register closes the line after 5 bytes of its answer: that exchange ends with 1 at once
// (not after the 4 s of a silent line), and the next one finds no port (3). The port is a link
// that goes with the register, as a device node goes with an unplugged adapter: the terminal's
// own name is free once it is closed, and another program's new terminal may take it.
TEST_F(FaultsTest, RegisterHangingUpMidAnswerGivesOnePromptly) {
  const std::string port = (aside_ / "register").string();
  StartRegister({"--fault", "hang-up:5", "--link", port});
  WriteSettings(false);
  dir_.Write("in.dat", "\r\n\r\n");
  const auto start = Clock::now();
  DriverProcess driver(dir_.path(), {"1", "FC"}, WithPorts({port, "", "", ""}, locks_.path(), aside_.path()));
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 0);
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_EQ(dir_.Read("out.dat"), "1,\r\n3,\r\n");
}

// The register's faults one at a time, six lines each. Noise after an exchange, refused requests,
// bad check bytes and a dropped byte are absorbed: every line gets the answer. A garbage byte in
// front of an answer is not skipped: the pass fails, and the answer's own bytes, still unread, are
// then taken as four replies to ENQ that are neither ACK nor NAK, so that line ends with 1; the
// next line meets that answer still waiting (stale) and ends with 1 too.
TEST_F(FaultsTest, RegisterFaultsOneAtATime) {
  struct Case {
    const char* fault;
    int failed_lines;  // the first lines, "1,"; the rest get the answer
  };
  const Case cases[] = {
      {"noise", 0}, {"nak-request:5", 0}, {"bad-check:3", 0}, {"drop-byte:4", 0}, {"noise-answer:1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    TempDir aside;
    SimProcess sim({"--speed", "2", "--fault", c.fault});
    ASSERT_TRUE(sim.started());
    dir.Write("mirtof.cfg", "DSPEED=2\r\nLOG_ON=0\r\nPATH_D=mirto.cfg\r\n");
    dir.Write("in.dat", Repeat("\r\n", 6));
    DriverProcess driver(dir.path(), {"1", "FC"}, WithPorts({sim.device(), "", "", ""}, locks_.path(), aside.path()));
    ASSERT_TRUE(driver.started());
    EXPECT_EQ(driver.ExitCode(), 0);
    const std::vector<std::string> out = CrLfLines(dir.Read("out.dat"));
    ASSERT_EQ(out.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      if (i < c.failed_lines) {
        EXPECT_EQ(out[i], "1,") << "line " << i + 1;
      } else {
        EXPECT_TRUE(IsDeviceTypeLine(out[i])) << "line " << i + 1 << ": " << out[i];
      }
    }
  }
}

// --- the driver stopped, or twice ------------------------------------------------------------

// SIGKILL mid-batch: no handler runs, yet the lines written stay whole, and the next run gets the
// port (its lock went with the process) and the register's answers.
TEST_F(FaultsTest, KilledDriverKeepsItsLinesAndLeavesThePortUsable) {
  StartRegister();
  WriteSettings(false);
  dir_.Write("in.dat", Repeat("\r\n", 400));
  {
    DriverProcess driver(dir_.path(), {"1", "FC"}, WithRegister());
    ASSERT_TRUE(driver.started());
    const auto deadline = Clock::now() + milliseconds(30000);
    while (CrLfLines(dir_.Read("out.dat")).size() < 3 && Clock::now() < deadline) PauseFor(milliseconds(20));
    driver.Signal(SIGKILL);
    const std::optional<int> status = driver.Wait(milliseconds(5000));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
  const std::string out = dir_.Read("out.dat");
  const std::vector<std::string> lines = CrLfLines(out);
  EXPECT_GE(lines.size(), 3u);
  EXPECT_LT(lines.size(), 400u);
  for (const std::string& line : lines) EXPECT_TRUE(IsDeviceTypeLine(line)) << line;

  dir_.Write("in.dat", "\r\n\r\n");
  DriverProcess again(dir_.path(), {"1", "FC"}, WithRegister());
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.ExitCode(), 0);
  const std::vector<std::string> after = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(after.size(), 2u);
  // The killed run may have left an answer waiting in the register: its first line may be 1.
  EXPECT_TRUE(after[0] == "1," || IsDeviceTypeLine(after[0])) << after[0];
  EXPECT_TRUE(IsDeviceTypeLine(after[1])) << after[1];
}

// Two drivers on one line at the same time: the register receives whole blocks, one after the
// other, never bytes of the two mixed, and both runs get every answer.
TEST_F(FaultsTest, TwoDriversOnOnePortTakeTurns) {
  StartRegister();
  constexpr int kLines = 15;
  TempDir other;
  WriteSettings(false);
  other.Write("mirtof.cfg", dir_.Read("mirtof.cfg"));
  dir_.Write("in.dat", Repeat("\r\n", kLines));
  other.Write("in.dat", Repeat("1\r\n", kLines));  // a different block: 0xFC ignores its fields
  DriverProcess first(dir_.path(), {"1", "FC"}, WithRegister());
  DriverProcess second(other.path(), {"1", "FC"}, WithRegister());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  EXPECT_EQ(first.ExitCode(), 0);
  EXPECT_EQ(second.ExitCode(), 0);
  for (const TempDir* d : {&dir_, &other}) {
    const std::vector<std::string> lines = CrLfLines(d->Read("out.dat"));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (const std::string& line : lines) EXPECT_TRUE(IsDeviceTypeLine(line)) << line;
  }
  const std::optional<int> blocks = WholeBlocks(ReceivedBytes(Trace()));
  ASSERT_TRUE(blocks.has_value()) << "the register received bytes of two blocks mixed";
  EXPECT_EQ(*blocks, 2 * kLines);
}

// A long batch with the register's faults at the front and noise after every exchange. Lines 1
// and 2: all 11 requests refused (22 NAKs); lines 3 and 4: 11 answers with a bad check byte each
// (the first also misses a byte); line 5 gets the last two bad answers and then a good one, but
// that answer was left waiting by line 4 (the first ENQ got ACK), so it is stale: 1. Every other
// line is the register's answer, in order, one line for each line of in.dat.
TEST_F(FaultsTest, LongBatchWithFaultsMixedInKeepsEveryLine) {
  const char* long_tests = std::getenv("MIRTO_LONG_TESTS");
  const int lines = long_tests != nullptr && std::string(long_tests) == "1" ? 10000 : 300;
  StartRegister({"--fault", "nak-request:22,bad-check:24,drop-byte:6,noise"});
  WriteSettings(false);
  std::string in;
  for (int i = 0; i < lines; ++i) in += std::to_string(i) + "\r\n";  // 0xFC ignores its fields
  dir_.Write("in.dat", in);
  DriverProcess driver(dir_.path(), {"1", "FC"}, WithRegister());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(milliseconds(lines * 1000)), 0);
  const std::vector<std::string> out = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(out.size(), static_cast<std::size_t>(lines));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], "1,") << "line " << i + 1;
  std::string answer;
  for (int i = 5; i < lines; ++i) {
    EXPECT_TRUE(IsDeviceTypeLine(out[i])) << "line " << i + 1 << ": " << out[i];
    if (answer.empty()) answer = out[i];
    EXPECT_EQ(out[i], answer) << "line " << i + 1;
  }
}

}  // namespace
}  // namespace mirto::testing
