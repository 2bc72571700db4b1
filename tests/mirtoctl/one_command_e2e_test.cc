// mirtoctl with one command, end to end against mirto-sim: what it prints (text and JSON), why a
// command failed (each reason made by a fault of the virtual register), and its exit status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "mirtoctl/support/ctl_process.h"
#include "platform/device_lock.h"
#include "support/driver_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

// Starts mirtoctl as a child process with one command against a simulated register and checks its
// standard output, standard error and exit status together. The table test gives each row a fresh
// simulator, so that a fault set for one row cannot reach the next, and lets Run fill in the
// device and speed a row leaves out. The later tests call RunCtl or CtlProcess themselves, because
// they need an input file, another working directory, a held lock or a signal. Within a test, the
// fixture's temporary directory feeds the child's environment and holds the lock file, so a lock
// taken by the test is one that mirtoctl meets.
constexpr char kDeviceType[] = "0,FC,00,1,0,1,0,7,0,Виртуальный регистратор\n";

// The comma goes in front of an item once something has been joined, so one item stays as it is
// and {"a", "b"} gives "a,b". The simulator takes several faults in this form as the single value
// of --fault.
std::string Joined(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

// Compares whole arguments: "-s" is found only when it stands alone as an element. An option
// written another way would not be noticed, and Run would put its default in front as well.
bool Has(const std::vector<std::string>& args, const std::string& option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// json_result selects how a row is checked: below 0 it is a text row, compared through out, and
// from 0 up its stdout is parsed as JSON. A row that passes --json therefore has to set it.
struct OneCase {
  const char* name;
  std::vector<std::string> faults;  // of mirto-sim
  std::vector<std::string> args;    // "-d DEVICE -s 6" go in front unless a device or speed is given
  int exit_code;
  std::string out;                  // text: all of stdout; JSON: empty, see below
  int json_result = -1;             // with --json: "result"
  std::string says;                 // text: in stderr; JSON: in "reason" (empty: no reason)
};

class OneCommand : public ::testing::Test {
 protected:
  // {"--json", "FC"} becomes -d DEVICE -s 6 --json FC, while a row with its own "-s", "5" gets
  // only the device in front. The device has to be filled in first, since that step assigns the
  // whole list and would wipe out a speed already added.
  CtlRun Run(const OneCase& c, const std::string& device) {
    std::vector<std::string> args;
    if (!Has(c.args, "-d") && !Has(c.args, "--port")) args = {"-d", device};
    if (!Has(c.args, "-s")) args.insert(args.end(), {"-s", "6"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    return RunCtl(dir_.path(), args, Env(dir_.path()));
  }

  // Takes the device's lock in the lock directory as another program would: the open file, or
  // -1 when the device or the lock is not there.
  int HoldDeviceLock(const std::string& device) const {
    struct stat st{};
    if (stat(device.c_str(), &st) != 0) return -1;
    // The name comes from the device number of the terminal itself, and stat follows links, so any
    // path to the same device leads to the same lock file. Only the file name is kept and placed
    // in the test's directory.
    const std::string lock = (dir_ / std::filesystem::path(platform::LockFilePath(st.st_rdev)).filename()).string();
    // An flock lock belongs to the open file, which a child process would share. O_CLOEXEC keeps
    // mirtoctl from inheriting it; otherwise the lock could outlive the close in the test.
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Without LOCK_NB this waits until the lock is free. The file is closed on failure, so a
    // caller gets either a held lock, which it releases with close, or -1 and nothing to clean up.
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  TempDir dir_;
};

TEST_F(OneCommand, PrintsTheResultAndEndsWithItsStatus) {
  // Only the name is made; the file is never created, which is what "port not present" needs. The
  // plain file beside it does exist, so it gets as far as "not a terminal".
  const std::string none = (dir_ / "no-such-device").string();
  dir_.Write("plain-file", "not a terminal");
  const std::string plain = (dir_ / "plain-file").string();
  // The exit status says more than the result number. With the fault error:0x11:0x33 the exchange
  // itself works, so the line starts with 0, yet the status is 1 because the register refused. The
  // row with speed 5 needs no fault to get no reply: the simulator runs at speed 6. Where the
  // request may have been executed the result is still 1, but the status is 4, so a script can
  // tell that repeating the command is risky.
  const std::vector<OneCase> cases = {
      {"device type, text", {}, {"FC"}, 0, kDeviceType, -1, ""},
      {"a field with a comma needs no escape", {}, {"--lenient", "12", "1", "2", "a,b"}, 0, "0,12,00,0\n", -1, ""},
      {"status, JSON", {}, {"--json", "11", "30"}, 0, "", 0, ""},
      {"the register's error code", {"error:0x11:0x33"}, {"11", "30"}, 1, "0,11,33\n", -1, "error code 0x33"},
      {"the register's error code, JSON", {"error:0x11:0x33"}, {"--json", "11", "30"}, 1, "", 0, "error code 0x33"},
      {"no reply to ENQ", {}, {"-s", "5", "--timeout", "0", "FC"}, 1, "1,\n", -1, "no reply to ENQ"},
      {"no reply to ENQ, JSON", {"silent"}, {"--timeout", "0", "--json", "FC"}, 1, "", 1, "no reply to ENQ"},
      {"request refused", {"nak-request:11"}, {"--json", "FC"}, 1, "", 1, "request refused 11 times"},
      // The register took the request and no answer came through: exit status 4.
      {"answer check byte wrong", {"bad-check:11"}, {"--json", "FC"}, 4, "", 1,
       "answer check byte wrong 11 times: may have been executed"},
      {"unexpected reply to ENQ", {"noise-answer:11"}, {"--json", "FC"}, 4, "", 1, "unexpected reply to ENQ"},
      {"may have been executed, text", {"bad-check:11"}, {"FC"}, 4, "1,\n", -1,
       "answer check byte wrong 11 times: may have been executed"},
      {"stale answer", {"stale-answer"}, {"--json", "FC"}, 1, "", 1, "stale answer"},
      {"stale-answer limit", {"ack-forever"}, {"--json", "FC"}, 1, "", 1, "stale-answer limit"},
      {"device lost", {"hang-up"}, {"--json", "FC"}, 4, "", 1, "device lost"},
      {"recovered: one bad check byte", {"bad-check:1,nak-request:1"}, {"FC"}, 0, kDeviceType, -1, ""},
      {"port not present", {}, {"-d", none, "FC"}, 3, "3,\n", -1, "port not present: " + none},
      {"port not present, JSON", {}, {"-d", none, "--json", "FC"}, 3, "", 3, "port not present"},
      {"not a terminal", {}, {"-d", plain, "FC"}, 3, "3,\n", -1, "not a terminal"},
      {"COM2 switched off", {}, {"--port", "2", "FC"}, 3, "3,\n", -1, "port not present"},
      {"a log that is a folder", {}, {"--log", dir_.path().string(), "FC"}, 6, "", -1,
       "cannot open the exchange log " + dir_.path().string() + ": Is a directory"},
      {"quiet: no diagnostics", {"silent"}, {"-q", "--timeout", "0", "FC"}, 1, "1,\n", -1, ""},
      // Usage and input errors: nothing is sent (see StrictInput below for the sim's trace).
      {"code not hexadecimal", {}, {"G1"}, 2, "", -1, "\"G1\""},
      {"a code that is a terminal's control", {}, {"\x1B[2J"}, 2, "", -1,
       "command code \"\\x1b[2J\" is not one or two hexadecimal digits"},
      {"speed code 7", {}, {"-s", "7", "FC"}, 2, "", -1, "speed"},
      {"time-out 256", {}, {"--timeout", "256", "FC"}, 2, "", -1, "timeout"},
      {"no command at all", {}, {}, 2, "", -1, "command code"},
      {"two devices", {}, {"-d", "/dev/null", "-d", "/dev/zero", "FC"}, 2, "", -1, "one device"},
      {"unknown encoding", {}, {"--encoding", "latin1", "FC"}, 2, "", -1, "encoding"},
      {"a number that is not", {}, {"11", "0x10"}, 2, "2,\n", -1, "command 11: field 1: \"0x10\" is not a number"},
  };
  for (const OneCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sim_args = {"--speed", "6"};
    // --fault is left out entirely for a row without faults, rather than passed with an empty
    // value.
    if (!c.faults.empty()) sim_args.insert(sim_args.end(), {"--fault", Joined(c.faults)});
    SimProcess sim(sim_args);
    // An ASSERT leaves the whole test, so the rows after a simulator that does not start are not
    // run. The EXPECT checks below let the loop go on.
    ASSERT_TRUE(sim.started());
    const CtlRun r = Run(c, sim.device());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.json_result < 0) {
      EXPECT_EQ(r.out, c.out);
      // With no text to look for, stderr has to be completely empty. This covers the successes and
      // also -q, where the command fails in silence.
      if (c.says.empty()) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      }
      continue;
    }
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // The last argument turns exceptions off: bad JSON gives a discarded value, which fails the
    // is_object check and prints the output.
    const nlohmann::json out = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(out.is_object()) << r.out;
    // The last argument is the command itself for FC, but the field 30 for "11 30", so anything
    // other than FC is taken as code 11. A JSON row needs at least one argument, and a row with a
    // third command needs a change here.
    EXPECT_EQ(out["code"], c.args.back() == "FC" ? "FC" : "11");
    EXPECT_EQ(out["result"], c.json_result);
    // ok follows the exit status, not the result: error code 0x33 has result 0 and ok false.
    EXPECT_EQ(out["ok"], c.exit_code == 0);
    EXPECT_TRUE(out["ms"].is_number());
    EXPECT_FALSE(out.contains("line"));
    if (c.says.empty()) {
      EXPECT_FALSE(out.contains("reason")) << r.out;
    } else {
      // A missing reason reads as "", in which the text is not found, so the check fails without
      // an exception.
      EXPECT_NE(out.value("reason", "").find(c.says), std::string::npos) << r.out;
    }
  }
}

TEST_F(OneCommand, JsonFieldsAreNumbersAndTexts) {
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  CtlRun r = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "--json", "FC"}, Env(dir_.path()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json out = nlohmann::json::parse(r.out);
  // The text line for the same answer is 0,FC,00,1,0,1,0,7,0 and the name. Its first three items
  // have keys of their own in JSON, so fields starts at the fourth and holds seven values.
  EXPECT_EQ(out["fields"], nlohmann::json::parse(R"([1, 0, 1, 0, 7, 0, "Виртуальный регистратор"])"));
  EXPECT_EQ(out["error_code"], 0);

  // 0x11: the character pairs are texts, the optional number the register leaves empty is null.
  r = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "--json", "11", "30"}, Env(dir_.path()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  out = nlohmann::json::parse(r.out);
  // The size is asserted before the indexing below, whose last index is 29. An empty field keeps
  // its place as null, so later fields do not move up.
  ASSERT_EQ(out["fields"].size(), 30u);
  EXPECT_TRUE(out["fields"][0].is_number_integer());
  EXPECT_TRUE(out["fields"][1].is_string());
  EXPECT_TRUE(out["fields"][29].is_null()) << r.out;
}

TEST_F(OneCommand, ASpeedCodeOutOfRangeAfterCommand14) {
  // 0x14 with the speed byte 9, answered with error code 0 (but without effect, so the register
  // keeps its speed): the driver takes the new speed code, and the next command cannot be sent.
  SimProcess sim({"--speed", "6", "--fault", "error:0x14:0"});
  ASSERT_TRUE(sim.started());
  dir_.Write("in", "14,0,1,9,0\nFC\n");
  // Both commands go through one run, because the speed code taken from the first has to be still
  // in force in the same process for the second.
  const CtlRun r = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "--json", "run"}, Env(dir_.path()), dir_ / "in");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::size_t lf = r.out.find('\n');
  ASSERT_NE(lf, std::string::npos) << r.out;
  const nlohmann::json second = nlohmann::json::parse(r.out.substr(lf + 1));
  // Result 4 is not exit status 4: this command could not be sent, and the run above ends with
  // status 1.
  EXPECT_EQ(second["result"], 4);
  EXPECT_EQ(second["reason"], "speed code 9 out of range");
}

TEST_F(OneCommand, WritesNothingIntoTheCurrentDirectory) {
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  // A folder of its own, apart from the directory given to Env, so that files made there for the
  // environment do not count as written into the current directory.
  const std::filesystem::path cwd = dir_ / "cwd";
  std::filesystem::create_directory(cwd);
  const CtlRun r = RunCtl(cwd, {"-d", sim.device(), "-s", "6", "FC"}, Env(dir_.path()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(cwd)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (name.rfind("mirtoctl", 0) != 0) names.push_back(name);  // the test's own stdout and stderr files
  }
  EXPECT_EQ(names, std::vector<std::string>{});

  // --log names a file: the exchange log goes there, and `mirtoctl log` reads it back.
  const std::string log = (dir_ / "exchange.log").string();
  EXPECT_EQ(RunCtl(cwd, {"-d", sim.device(), "-s", "6", "--log", log, "FC"}, Env(dir_.path())).exit_code, 0);
  const CtlRun decoded = RunCtl(cwd, {"log", log}, Env(dir_.path()));
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  // The check byte is the XOR of the bytes after 02: the length 01 and the code FC give FD.
  EXPECT_NE(decoded.out.find("1 -> ENQ: 05\n1 <- NAK: 15\n1 -> request code FC check good: 02 01 FC FD\n"),
            std::string::npos)
      << decoded.out;
  EXPECT_NE(decoded.out.find("1 <- answer code FC error 00 check good: 02 1F FC 00"), std::string::npos);
  const CtlRun as_json = RunCtl(cwd, {"--json", "log", log}, Env(dir_.path()));
  // Compared as text, not parsed, so the order of the keys is checked too.
  EXPECT_NE(as_json.out.find(R"({"record":1,"kind":"request","direction":"to_register","bytes":"02 01 FC FD",)"
                             R"("code":"FC","check_ok":true})"),
            std::string::npos)
      << as_json.out;
  const CtlRun missing = RunCtl(cwd, {"log", (dir_ / "none.log").string()}, Env(dir_.path()));
  // A log that cannot be read is an input error, status 2, unlike the status 6 for a log that
  // cannot be opened for writing.
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("none.log"), std::string::npos) << missing.err;
}

// --trace shows on stderr, as they happen, the lines that `mirtoctl log` reads from the log.
TEST_F(OneCommand, TraceShowsTheExchangeAsTheLogReadsBack) {
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  const std::filesystem::path cwd = dir_.path();
  for (const bool json : {false, true}) {
    // Each form gets its own log, so the text run's exchange cannot turn up in what is read back
    // for JSON.
    const std::string again = (dir_ / (json ? "json.log" : "text.log")).string();
    std::vector<std::string> args = {"-d", sim.device(), "-s", "6", "--log", again, "--trace", "FC"};
    if (json) args.insert(args.begin(), "--json");
    const CtlRun traced = RunCtl(cwd, args, Env(dir_.path()));
    EXPECT_EQ(traced.exit_code, 0) << traced.err;
    std::string shown;
    for (std::size_t at = 0; at < traced.err.size();) {
      const std::size_t end = traced.err.find('\n', at);
      const std::string line = traced.err.substr(at, end - at + 1);
      // The prefix is ten characters long. The line keeps its line feed, so the joined lines can
      // be compared byte for byte with the output of `mirtoctl log`.
      if (line.rfind("mirtoctl: ", 0) == 0) shown += line.substr(10);
      // Without a line feed the search gives npos, and npos + 1 would wrap to 0 and start over;
      // going to the end stops the loop.
      at = end == std::string::npos ? traced.err.size() : end + 1;
    }
    std::vector<std::string> read_back = {"log", again};
    if (json) read_back.insert(read_back.begin(), "--json");
    EXPECT_EQ(shown, RunCtl(cwd, read_back, Env(dir_.path())).out) << traced.err;
    // Two empty texts would also be equal, so this makes sure that an exchange was shown at all.
    EXPECT_NE(shown.find(json ? R"({"record":1,"kind":"ENQ")" : "1 -> ENQ: 05\n"), std::string::npos) << shown;
  }
}

TEST_F(OneCommand, AStopWhileTheDeviceIsBusyCancelsAndReleases) {
  // Another program holds the device's lock; mirtoctl waits for it, and SIGTERM ends the wait.
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  // The lock has to be taken before mirtoctl starts, or the command could get through first.
  const int lock_fd = HoldDeviceLock(sim.device());
  ASSERT_GE(lock_fd, 0);
  CtlProcess ctl(dir_.path(), {"-d", sim.device(), "-s", "6", "FC"}, Env(dir_.path()));
  ASSERT_TRUE(ctl.started());
  PauseFor(std::chrono::milliseconds(300));
  // A wait of 0 ms only asks whether the process has ended; no value means it is still running.
  EXPECT_FALSE(ctl.Wait(std::chrono::milliseconds(0)).has_value()) << "it should be waiting for the lock";
  ctl.Signal(SIGTERM);
  const std::optional<CtlRun> r = ctl.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value()) << "SIGTERM did not end the wait";
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->out, "1,\n");  // a cancel is result 1, the port never had: nothing was sent
  EXPECT_NE(r->err.find("cancelled"), std::string::npos) << r->err;
  // Held until here, so mirtoctl cannot have ended by getting the lock.
  close(lock_fd);
}

TEST_F(OneCommand, APortHeldPastTheLockWaitIsBusyAndNamesItsHolder) {
  const char* long_tests = std::getenv("MIRTO_LONG_TESTS");
  if (long_tests == nullptr || std::string(long_tests) != "1") {
    GTEST_SKIP() << "waits out the 60 s lock wait; MIRTO_LONG_TESTS=1 runs it";
  }
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  const int lock_fd = HoldDeviceLock(sim.device());
  ASSERT_GE(lock_fd, 0);
  const CtlRun r = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "--json", "FC"}, Env(dir_.path()));
  // Released before the checks, since a parse that throws would skip a later close.
  close(lock_fd);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const nlohmann::json out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["result"], 3);
  // HoldDeviceLock writes nothing into the lock file, so the process ID expected here, the test's
  // own, cannot come from the file's text.
  EXPECT_NE(out["reason"].get<std::string>().find("port busy: " + sim.device() + " is held by process " +
                                                   std::to_string(getpid())),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace mirto::testing
