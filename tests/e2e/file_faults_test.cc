// The driver's files under attack, through the real binary: FIFOs and links planted at the names
// it uses, a line that never ends, lines longer than 255 characters, a deep working directory, two
// runs in one directory, a file-size limit inside a line or inside an exchange (SIGXFSZ at its
// default), and the sync of every result line. Each test runs in its own temporary directories,
// every MIRTO_COMn set, the lock files in a temporary directory too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/register_fixture.h"
#include "support/driver_process.h"
#include "support/file_bytes.h"
#include "support/pty_pair.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kRuntimeError005[] = "Runtime error 005 at 0000:0000.\n";

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// How many request blocks (STX, count, bytes, check) the register received, from its -v trace.
int RequestBlockCount(const std::string& trace) {
  const std::vector<std::uint8_t> received = ReceivedBytes(trace);
  int blocks = 0;
  for (std::size_t i = 0; i + 1 < received.size(); ++i) {
    if (received[i] != 0x02) continue;
    ++blocks;
    i += 2 + received[i + 1];
  }
  return blocks;
}

class FileFaultsTest : public RegisterFixture {
 protected:
  void WriteSettings(bool log_on, const TempDir& dir) const {
    dir.Write("mirtof.cfg", std::string("DSPEED=2\r\nLOG_ON=") + (log_on ? "1" : "0") + "\r\nPATH_D=mirto.cfg\r\n");
  }
  // The lock file that the driver takes for the register's device.
  [[nodiscard]] fs::path RegisterLockPath() const {
    struct stat st = {};
    if (stat(sim_->device().c_str(), &st) != 0) return {};
    char name[64];
    std::snprintf(name, sizeof name, "mirto-tty-%u-%u.lock", major(st.st_rdev), minor(st.st_rdev));
    return locks_ / name;
  }
};

// --- FIFOs, links and a line without end ----------------------------------------------------

// A FIFO at a data file's name used to hold open(2) for ever, deaf to every stop signal (and,
// for the log, in the middle of an exchange with the device locked). Now it is refused at once:
// access denied, whether or not anyone holds the FIFO's other end.
TEST_F(FileFaultsTest, AFifoAtADataFileNameIsRefusedAtOnce) {
  struct Case {
    const char* name;
    bool log_on;
    bool out_expected;  // out.dat made (empty) before the FIFO is met
  };
  const Case cases[] = {{"in.dat", false, true}, {"mirtof.cfg", false, false}, {"downlev.log", true, true}};
  for (const Case& c : cases) {
    for (const bool with_peer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_peer ? ", a peer holds it" : ", no peer"));
      TempDir dir;
      if (std::string(c.name) != "mirtof.cfg") WriteSettings(c.log_on, dir);
      if (std::string(c.name) != "in.dat") dir.Write("in.dat", "\r\n");
      ASSERT_EQ(mkfifo((dir / c.name).c_str(), 0644), 0);
      const int peer = with_peer ? open((dir / c.name).c_str(), O_RDWR | O_NONBLOCK) : -1;
      DriverProcess driver(dir.path(), {"1", "FC"}, NoPorts());
      ASSERT_TRUE(driver.started());
      EXPECT_EQ(driver.ExitCode(milliseconds(10000)), 5);
      EXPECT_EQ(driver.Stdout(), kRuntimeError005);
      EXPECT_EQ(driver.Stderr(), std::string("mirto: ") + c.name + ": refused: not a regular file or a character device\n");
      EXPECT_EQ(dir.Exists("out.dat"), c.out_expected);
      if (c.out_expected) {
        EXPECT_EQ(dir.Read("out.dat"), "");
      }
      if (peer >= 0) close(peer);
    }
  }
}

// Anyone may write the lock directory and plant something at the lock's name: a FIFO (open(2)
// hung), a link to a file elsewhere (which would be created or locked). The driver replaces what
// it finds with a lock file of its own and gets through to the register; a link's target is
// never touched.
TEST_F(FileFaultsTest, APlantedLockFileIsReplaced) {
  StartRegister();
  const fs::path lock = RegisterLockPath();
  ASSERT_FALSE(lock.empty());
  TempDir elsewhere;
  elsewhere.Write("existing", "kept");
  struct Case {
    const char* name;
    void (*plant)(const fs::path& lock, const TempDir& elsewhere);
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& at, const TempDir&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"link to a missing file",
       [](const fs::path& at, const TempDir& other) { fs::create_symlink(other / "missing", at); }},
      {"link to an existing file",
       [](const fs::path& at, const TempDir& other) { fs::create_symlink(other / "existing", at); }},
  };
  WriteSettings(false, dir_);
  dir_.Write("in.dat", "\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(lock, ignored);
    c.plant(lock, elsewhere);
    DriverProcess driver(dir_.path(), {"1", "FC"}, WithRegister());
    ASSERT_TRUE(driver.started());
    EXPECT_EQ(driver.ExitCode(milliseconds(20000)), 0);
    const std::vector<std::string> out = CrLfLines(dir_.Read("out.dat"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(IsDeviceTypeLine(out[0])) << out[0];
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_FALSE(elsewhere.Exists("missing"));
    EXPECT_EQ(elsewhere.Read("existing"), "kept");
  }
}

// "in.dat" as a line that never ends (/dev/zero): the reading goes on in bounded memory, and a
// stop signal ends it promptly, by that signal; no line was read, so none is written.
TEST_F(FileFaultsTest, AStopSignalEndsTheReadingOfALineWithoutEnd) {
  WriteSettings(false, dir_);
  fs::create_symlink("/dev/zero", dir_ / "in.dat");
  DriverProcess driver(dir_.path(), {"1", "FC"}, NoPorts());
  ASSERT_TRUE(driver.started());
  PauseFor(milliseconds(300));
  const std::optional<int> early = driver.Wait(milliseconds(0));
  EXPECT_FALSE(early.has_value()) << "ended before the signal";
  driver.Signal(SIGTERM);
  const std::optional<int> status = driver.Wait(milliseconds(3000));
  ASSERT_TRUE(status.has_value()) << "deaf to SIGTERM while reading";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_EQ(dir_.Read("out.dat"), "");
}

// --- long lines and a deep directory --------------------------------------------------------

// A line of 255 characters is sent as it is; a longer one (line end not counted), 8 MB among
// them, is not sent at all: its line is "1,", stderr names its line number, and the register
// never sees a block for it.
TEST_F(FileFaultsTest, AnInputLineOver255CharactersIsNotSent) {
  StartRegister();
  WriteSettings(false, dir_);
  dir_.Write("in.dat", std::string(255, ' ') + "\r\n" + std::string(256, ' ') + "\r\n" + "\r\n" +
                           std::string(8 << 20, '1') + "\r\n" + std::string(255, '2'));
  DriverProcess driver(dir_.path(), {"1", "FC"}, WithRegister());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 0);
  const std::vector<std::string> out = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(IsDeviceTypeLine(out[0])) << out[0];
  EXPECT_EQ(out[1], "1,");
  EXPECT_TRUE(IsDeviceTypeLine(out[2])) << out[2];
  EXPECT_EQ(out[3], "1,");
  EXPECT_TRUE(IsDeviceTypeLine(out[4])) << out[4];
  EXPECT_EQ(RequestBlockCount(Trace()), 3);
  const std::string err = driver.Stderr();
  EXPECT_NE(err.find("in.dat line 2 "), std::string::npos) << err;
  EXPECT_NE(err.find("in.dat line 4 "), std::string::npos) << err;
  EXPECT_EQ(err.find("line 1 "), std::string::npos) << err;
  EXPECT_EQ(err.find("line 5 "), std::string::npos) << err;
}

// In a working directory of more than 255 characters, the PATH_D line that the first start
// creates is longer than 255; read back whole, it names mirto.cfg there, and a successful 0x14
// writes that file, not a stray one in a folder above.
TEST_F(FileFaultsTest, ADeepWorkingDirectoryKeepsItsConfigurationFile) {
  sim_.emplace(std::vector<std::string>{"--speed", "1"});
  ASSERT_TRUE(sim_->started());
  const fs::path deep = dir_ / (std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(62, 'c'));
  fs::create_directories(deep);
  TempDir scratch;
  ASSERT_EQ(RunDriver(deep, {"1", "FC"}, WithPorts({"", "", "", ""}, locks_.path(), scratch.path())), 0);
  ASSERT_TRUE(fs::exists(deep / "mirtof.cfg"));
  // The created file says DSPEED=1: this run reaches the register at speed code 1.
  {
    std::ofstream in(deep / "in.dat", std::ios::binary | std::ios::trunc);
    in << "0,1,1,150\r\n";
  }
  ASSERT_EQ(RunDriver(deep, {"1", "14"}, WithPorts({sim_->device(), "", "", ""}, locks_.path(), scratch.path())), 0);
  EXPECT_EQ(ReadWhole(deep / "out.dat"), "0,14,00\r\n");
  ASSERT_TRUE(fs::exists(deep / "mirto.cfg"));
  const std::vector<std::string> lines = CrLfLines(ReadWhole(deep / "mirto.cfg"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "PATH_D=" + (fs::canonical(deep) / "mirto.cfg").string());
  // Nothing else appeared anywhere in the tree but the driver's own files.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "mirtof.cfg" || name == "mirto.cfg" || name == "in.dat" || name == "out.dat")
        << entry.path();
    EXPECT_EQ(entry.path().parent_path(), deep) << entry.path();
  }
}

// --- two runs in one directory --------------------------------------------------------------

// While another process holds "out.dat" (its flock), a run touches neither file: the error stop
// for access denied and a line on stderr that says why.
TEST_F(FileFaultsTest, ASecondRunInTheSameDirectoryTouchesNeitherFile) {
  WriteSettings(false, dir_);
  dir_.Write("out.dat", "0,FC,00,held\r\n");
  const int held = open((dir_ / "out.dat").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  DriverProcess driver(dir_.path(), {"1", "FC"}, NoPorts());
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 5);
  EXPECT_EQ(driver.Stdout(), kRuntimeError005);
  EXPECT_NE(driver.Stderr().find("another run is using this directory"), std::string::npos) << driver.Stderr();
  EXPECT_EQ(dir_.Read("out.dat"), "0,FC,00,held\r\n");
  EXPECT_FALSE(dir_.Exists("in.dat"));  // a run of its own would have created it
  close(held);
}

// Two real runs: the second, started while the first works through its batch, stops; the first
// keeps every one of its lines whole.
TEST_F(FileFaultsTest, TwoRunsInOneDirectoryDoNotTearTheResultFile) {
  StartRegister({"--pace"});
  WriteSettings(false, dir_);
  constexpr int kLines = 30;
  dir_.Write("in.dat", Repeat("\r\n", kLines));
  DriverProcess first(dir_.path(), {"1", "FC"}, WithRegister());
  ASSERT_TRUE(first.started());
  const auto deadline = Clock::now() + milliseconds(30000);
  while (CrLfLines(dir_.Read("out.dat")).empty() && Clock::now() < deadline) PauseFor(milliseconds(10));
  DriverProcess second(dir_.path(), {"1", "FC"}, WithRegister());
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.ExitCode(), 5);
  EXPECT_NE(second.Stderr().find("another run is using this directory"), std::string::npos);
  EXPECT_EQ(first.ExitCode(), 0);
  const std::vector<std::string> out = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kLines));
  for (const std::string& line : out) EXPECT_TRUE(IsDeviceTypeLine(line)) << line;
}

// --- file-size limit, SIGXFSZ at its default ------------------------------------------------

// The limit falls inside the second result line: the first stays whole, the torn rest is cut
// off, and the run ends with the write failure stop, not killed by SIGXFSZ.
TEST_F(FileFaultsTest, AFileSizeLimitInsideAResultLineLeavesOnlyWholeLines) {
  StartRegister();
  WriteSettings(false, dir_);
  dir_.Write("in.dat", "\r\n");
  ASSERT_EQ(RunDriver(dir_.path(), {"1", "FC"}, WithRegister()), 0);
  const std::string one_line = dir_.Read("out.dat");
  ASSERT_TRUE(IsDeviceTypeLine(CrLfLines(one_line).at(0))) << one_line;

  dir_.Write("in.dat", "\r\n\r\n\r\n");
  DriverOptions options = WithRegister();
  options.file_size_limit = one_line.size() + one_line.size() / 2;
  DriverProcess driver(dir_.path(), {"1", "FC"}, options);
  ASSERT_TRUE(driver.started());
  const std::optional<int> status = driver.Wait(milliseconds(30000));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 101);
  EXPECT_EQ(driver.Stdout(), kRuntimeError101);
  EXPECT_EQ(dir_.Read("out.dat"), one_line);
}

// The limit reached by a log write in the middle of an exchange (a silent line, so the exchange
// keeps logging its ENQs with the port open): the write failure stop, the terminal's settings
// put back first, and the log cut back to its last whole line.
TEST_F(FileFaultsTest, AFileSizeLimitInsideAnExchangeGivesThePortBackAndStops) {
  PtyPair line;
  ASSERT_TRUE(line.ok());
  const std::optional<termios> before = line.SlaveSettings();
  ASSERT_TRUE(before.has_value());
  WriteSettings(true, dir_);
  dir_.Write("in.dat", "\r\n");
  DriverOptions options = WithPorts({line.slave_path(), "", "", ""}, locks_.path(), aside_.path());
  // The record's head is 119 bytes, each "Послали ENQ" line 13: the second of them crosses 140,
  // with the port open.
  options.file_size_limit = 140;
  DriverProcess driver(dir_.path(), {"1", "FC"}, options);
  ASSERT_TRUE(driver.started());
  const std::optional<int> status = driver.Wait(milliseconds(20000));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 101);
  EXPECT_EQ(driver.Stdout(), kRuntimeError101);
  const std::string log = dir_.Read("downlev.log");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.size(), 132u);
  EXPECT_EQ(log.substr(log.size() - 5), "ENQ\r\n");
  EXPECT_EQ(dir_.Read("out.dat"), "");
  const std::optional<termios> after = line.SlaveSettings();
  EXPECT_TRUE(SameLineSettings(before, after));
  // And the device lock went with it: the next run opens the line (and finds nobody: "1,").
  dir_.Write("mirtof.cfg", "DSPEED=2\r\nLOG_ON=0\r\nPATH_D=mirto.cfg\r\n");
  EXPECT_EQ(RunDriver(dir_.path(), {"1", "FC"}, WithPorts({line.slave_path(), "", "", ""}, locks_.path(), aside_.path())), 0);
  EXPECT_EQ(dir_.Read("out.dat"), "1,\r\n");
}

// --- the log through a link -----------------------------------------------------------------

// "downlev.log" as a link: the target's attributes are never changed; a target the user may write
// is appended to, one the user may not write stops the run (access denied), as any such log does.
TEST_F(FileFaultsTest, ALogLinkNeverMakesItsTargetWritable) {
  StartRegister();
  WriteSettings(true, dir_);
  dir_.Write("in.dat", "\r\n");
  TempDir elsewhere;
  for (const fs::perms mode : {fs::perms(0444), fs::perms(0644)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    elsewhere.Write("target.log", "earlier\r\n");
    fs::permissions(elsewhere / "target.log", mode);
    std::error_code ignored;
    fs::remove(dir_ / "downlev.log", ignored);
    fs::create_symlink(elsewhere / "target.log", dir_ / "downlev.log");
    const bool may_write = (mode & fs::perms::owner_write) != fs::perms::none || geteuid() == 0;
    DriverProcess driver(dir_.path(), {"1", "FC"}, WithRegister());
    ASSERT_TRUE(driver.started());
    EXPECT_EQ(driver.ExitCode(), may_write ? 0 : 5);
    EXPECT_EQ(fs::status(elsewhere / "target.log").permissions() & fs::perms::mask, mode);
    const std::string log = elsewhere.Read("target.log");
    EXPECT_EQ(log.size() > std::string("earlier\r\n").size(), may_write);
    fs::permissions(elsewhere / "target.log", fs::perms(0644));
  }
}

// --- durable result lines -------------------------------------------------------------------

// Every result line of a command that went out reaches the disk before the next exchange
// (fdatasync), and a new out.dat's directory entry is synced once. Seen through strace, where it
// can trace.
TEST_F(FileFaultsTest, EveryResultLineIsSynced) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  StartRegister();
  WriteSettings(false, dir_);
  dir_.Write("in.dat", "\r\n\r\n\r\n");
  DriverOptions options = WithRegister();
  const std::string trace = (aside_ / "syscalls").string();
  // LeakSanitizer cannot work under ptrace: off for this run, in a sanitizer build.
  options.wrapper = {"strace", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=fdatasync,fsync", "-o", trace};
  DriverProcess driver(dir_.path(), {"1", "FC"}, options);
  ASSERT_TRUE(driver.started());
  const int code = driver.ExitCode();
  if (code != 0 && !aside_.Exists("syscalls")) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(code, 0);
  const std::vector<std::string> out = CrLfLines(dir_.Read("out.dat"));
  ASSERT_EQ(out.size(), 3u);
  for (const std::string& line : out) EXPECT_TRUE(IsDeviceTypeLine(line)) << line;
  const std::string calls = aside_.Read("syscalls");
  auto count = [&calls](const std::string& call) {
    int n = 0;
    for (std::size_t at = calls.find(call); at != std::string::npos; at = calls.find(call, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("fdatasync("), 3) << calls;
  EXPECT_EQ(count("fsync("), 1) << calls;  // out.dat was new: its directory, once
}

}  // namespace
}  // namespace mirto::testing
