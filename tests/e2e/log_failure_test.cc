// The exchange log fills up while the port is open: the run ends with the write failure stop, and
// by then the terminal has its settings back and the device lock is free, so the next driver (or
// any serial tool) finds the line as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/device_lock.h"
#include "support/driver_process.h"
#include "support/pty_pair.h"
#include "support/scoped_port_table.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

// The record's first lines for 0xFC on COM1 at speed code 2, as the log writes them (code page
// 866, CR LF): 36 + 20 + 23 + 23 + 17 bytes; then "Послали ENQ" and CR LF, 13 bytes.
constexpr std::size_t kHeadBytes = 119;
constexpr std::size_t kEnqLineBytes = 13;

TEST(LogFailureTest, ALogThatFillsUpMidExchangeLeavesTheTerminalRestoredAndTheLockFree) {
  TempDir dir;
  TempDir aside;
  TempDir locks;
  PtyPair pair;  // a register that never answers: the driver waits, and logs its time-outs
  ASSERT_TRUE(pair.ok());
  const std::optional<termios> before = pair.SlaveSettings();
  ASSERT_TRUE(before.has_value());

  const std::string earlier(1000, 'x');
  dir.Write("downlev.log", earlier);
  dir.Write("mirtof.cfg", "DSPEED=2\r\nLOG_ON=1\r\nPATH_D=mirto.cfg\r\n");
  dir.Write("in.dat", "\r\n");
  DriverOptions options = WithPorts({pair.slave_path(), "", "", ""}, locks.path(), aside.path());
  // The ENQ's line fits, the first time-out's does not: the port is open when the write fails.
  options.file_size_limit = earlier.size() + kHeadBytes + kEnqLineBytes + 5;
  DriverProcess driver(dir.path(), {"1", "FC"}, options);
  ASSERT_TRUE(driver.started());
  EXPECT_EQ(driver.ExitCode(), 101);
  EXPECT_EQ(driver.Stdout(), "Runtime error 101 at 0000:0000.\n");

  const std::vector<std::uint8_t> sent = pair.ReadUntilQuiet(std::chrono::milliseconds(100));
  EXPECT_NE(std::find(sent.begin(), sent.end(), 0x05), sent.end()) << "no ENQ: the port was never open";
  // The torn time-out line is cut back: the log ends with the ENQ's line.
  EXPECT_EQ(dir.Read("downlev.log").size(), earlier.size() + kHeadBytes + kEnqLineBytes);
  EXPECT_EQ(dir.Read("out.dat"), "");

  const std::optional<termios> after = pair.SlaveSettings();
  ASSERT_TRUE(SameLineSettings(before, after));
  EXPECT_TRUE(std::equal(std::begin(after->c_cc), std::end(after->c_cc), std::begin(before->c_cc)));

  const ScopedPortTable ports({"", "", "", ""}, locks.path().string());
  struct stat st = {};
  ASSERT_EQ(stat(pair.slave_path().c_str(), &st), 0);
  const int lock = platform::TakeDeviceLock(st.st_rdev, std::chrono::steady_clock::now());
  EXPECT_GE(lock, 0) << "the device lock is still held";
  platform::ReleaseDeviceLock(lock);
}

}  // namespace
}  // namespace mirto::testing
