// mirtoctl search, codes and --help/--version, end to end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codec/request_tables.h"
#include "mirtoctl/support/ctl_process.h"
#include "support/driver_process.h"
#include "support/pty_pair.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

// Gives each test a directory of its own, which holds the output files of its runs and serves as
// their lock directory.
class Listing : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(Listing, SearchFindsTheRegisterOnItsPortAndSpeed) {
  SimProcess sim({"--speed", "0"});
  ASSERT_TRUE(sim.started());
  CtlEnv env = Env(dir_.path());
  // The simulator's device stands second in the list and the JSON below reports port 2, so ports
  // are numbered from 1.
  env.ports = {"", sim.device(), "", ""};
  CtlRun r = RunCtl(dir_.path(), {"search"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, sim.device() + " 0\n");
  EXPECT_EQ(r.err, "");  // no progress line on a file
  r = RunCtl(dir_.path(), {"search", "--json"}, env);
  // Both sides are compared as parsed values, so neither the order of the keys nor the spacing of
  // the output matters.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json({{"path", sim.device()}, {"port", 2}, {"speed_code", 0}}));

  // Devices given, one without a register: only the register is reported.
  const std::string none = (dir_ / "none").string();
  // No ports are set in this environment: the devices come from -d alone. One that cannot be
  // probed does not spoil the exit status as long as a register is found on another.
  r = RunCtl(dir_.path(), {"search", "-d", none, "-d", sim.device()}, Env(dir_.path()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, sim.device() + " 0\n");
}

TEST_F(Listing, SearchWithoutARegisterEndsWithOne) {
  const CtlRun r = RunCtl(dir_.path(), {"search", "-d", (dir_ / "none").string()}, Env(dir_.path()));
  // Status 1 means that the search ran and found nothing, as distinct from the 2 that a wrong
  // option or an unknown code gives.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mirtoctl: no register found\n");
  // Every COMn switched off: nothing to probe, nothing found.
  EXPECT_EQ(RunCtl(dir_.path(), {"search", "-q"}, Env(dir_.path())).exit_code, 1);
}

TEST_F(Listing, SearchShowsItsProgressOnATerminalOnly) {
  PtyPair terminal;
  ASSERT_TRUE(terminal.ok());
  CtlEnv env = Env(dir_.path());
  // Standard error goes to the terminal side of the pair, which is what switches the progress line
  // on.
  env.stderr_path = terminal.slave_path();
  const std::string none = (dir_ / "none").string();
  const CtlRun r = RunCtl(dir_.path(), {"search", "-d", none}, env);
  EXPECT_EQ(r.exit_code, 1);
  // The text is read from the other end of the pair because r.err comes from the default .stderr
  // file, which this run does not write.
  const std::vector<std::uint8_t> shown = terminal.ReadUntilQuiet(std::chrono::milliseconds(200));
  const std::string text(shown.begin(), shown.end());
  EXPECT_NE(text.find("searching " + none + " at speed code 6 ..."), std::string::npos) << text;
  EXPECT_NE(text.find("no register found"), std::string::npos) << text;
  // -q: nothing at all.
  env.stderr_path = terminal.slave_path();
  // Here -q stands before the subcommand, in the test above after it; both places work. The
  // earlier read has drained the terminal, so anything that shows up now would come from this run.
  EXPECT_EQ(RunCtl(dir_.path(), {"-q", "search", "-d", none}, env).exit_code, 1);
  EXPECT_TRUE(terminal.ReadUntilQuiet(std::chrono::milliseconds(200)).empty());
}

// A stop in the middle of a search (a silent line, so every speed code waits out its ENQs): the
// probe ends promptly, the line's own settings are put back, then mirtoctl ends by the signal.
TEST_F(Listing, AStopEndsTheSearchAfterGivingThePortBack) {
  PtyPair line;
  ASSERT_TRUE(line.ok());
  // Taken before mirtoctl starts, while the line still has the settings that must come back.
  const std::optional<termios> before = line.SlaveSettings();
  ASSERT_TRUE(before.has_value());
  CtlProcess ctl(dir_.path(), {"search", "-d", line.slave_path()}, Env(dir_.path()));
  ASSERT_TRUE(ctl.started());
  // Time for the child to open the line and begin probing. A signal that came earlier would leave
  // nothing to put back, and the comparison at the end would prove nothing.
  PauseFor(std::chrono::milliseconds(500));
  const auto sent = std::chrono::steady_clock::now();
  ctl.Signal(SIGINT);
  // The longer limit here tells a hang from a slow stop, which the three seconds below catch.
  const std::optional<CtlRun> r = ctl.Wait(std::chrono::seconds(5));
  ASSERT_TRUE(r.has_value()) << "the stop did not end the search";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
  // Set only when the process was killed by a signal, so an ordinary exit with a status such as
  // 130 would fail here.
  EXPECT_EQ(r->signal, SIGINT);
  EXPECT_EQ(r->out, "");
  const std::optional<termios> after = line.SlaveSettings();
  EXPECT_TRUE(SameLineSettings(before, after));
}

// The expected listing is built from the codec's own tables, so a code added there is checked
// without a change to this test.
TEST_F(Listing, CodesComeFromTheCodecTables) {
  const CtlRun r = RunCtl(dir_.path(), {"codes"}, Env(dir_.path()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int listed = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string code, request, answer;
    ASSERT_TRUE(words >> code >> request >> answer) << line;
    const auto value = static_cast<std::uint8_t>(std::stoul(code, nullptr, 16));
    EXPECT_NE(codec::RequestCount(value), 0) << line;
    std::string expected;
    // Widths above 8 bytes are texts and the others numbers: 4, 1 and 20 give "n4,n1,t20".
    for (std::uint8_t width : codec::RequestFieldList(value)) {
      expected += (expected.empty() ? "" : ",") + std::string(width > 8 ? "t" : "n") + std::to_string(width);
    }
    // The width list yields no "v" entry, so it is added by hand. The leading comma relies on this
    // code having at least one width before it.
    if (value == 0x1E) expected += ",v";
    // A request without fields is shown as "-", which keeps three words on the line for the
    // reading above.
    EXPECT_EQ(request, expected.empty() ? "-" : expected) << line;
    ++listed;
  }
  int with_count = 0;
  // The counter is an int because a std::uint8_t would wrap to 0 after 255 and the loop would not
  // end.
  for (int code = 0; code < 256; ++code) with_count += codec::RequestCount(static_cast<std::uint8_t>(code)) != 0;
  // The loop above shows that each listed code is in the tables; the equal counts look the other
  // way, for a table code that the listing leaves out.
  EXPECT_EQ(listed, with_count);

  const CtlRun one = RunCtl(dir_.path(), {"codes", "12"}, Env(dir_.path()));
  EXPECT_EQ(one.out,
            "command 12\nrequest: 3 fields\n  field 1: number, 4 bytes\n  field 2: number, 1 byte\n"
            "  field 3: text, 20 bytes\nanswer: 1\n");
  const CtlRun json = RunCtl(dir_.path(), {"codes", "--json", "2d"}, Env(dir_.path()));
  EXPECT_EQ(nlohmann::json::parse(json.out)["answer_layout"], "t40,2,1");
  const CtlRun unknown = RunCtl(dir_.path(), {"codes", "07"}, Env(dir_.path()));
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("\"07\""), std::string::npos);
  const CtlRun control = RunCtl(dir_.path(), {"codes", "\x1B[2J"}, Env(dir_.path()));
  EXPECT_EQ(control.exit_code, 2);
  EXPECT_NE(control.err.find("command code \"\\x1b[2J\" is not in the tables"), std::string::npos) << control.err;
}

TEST_F(Listing, HelpAndVersion) {
  const CtlRun help = RunCtl(dir_.path(), {"--help"}, Env(dir_.path()));
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"run", "search", "codes", "log", "--json", "--encoding", "--lenient", "Exit status",
                           "bash-completion/completions/mirtoctl"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(help.err, "");
  const CtlRun version = RunCtl(dir_.path(), {"--version"}, Env(dir_.path()));
  EXPECT_EQ(version.exit_code, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(version.out.rfind("mirtoctl ", 0), 0u) << version.out;
  const CtlRun wrong = RunCtl(dir_.path(), {"--no-such-option"}, Env(dir_.path()));
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("--no-such-option"), std::string::npos) << wrong.err;
}

TEST_F(Listing, BashCompletionOffersSubcommandsOptionsAndCodes) {
  const std::filesystem::path bin = std::filesystem::path(MIRTOCTL_BINARY).parent_path();
  const std::string script = dir_.path() / "complete.sh";
  // The ask function sets the variables bash hands to a completion function, with the last word as
  // the one being completed: "ask mirtoctl se" has two arguments, so COMP_CWORD is 1. The built
  // binary's directory goes first on PATH, so that a mirtoctl started by the script is the one
  // under test.
  dir_.Write("complete.sh",
             "source '" MIRTO_SOURCE_DIR "/apps/mirtoctl/mirtoctl.bash'\n"
             "PATH='" + bin.string() + "':$PATH\n"
             "ask() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _mirtoctl; echo \"${COMPREPLY[*]}\"; }\n"
             "ask mirtoctl se\nask mirtoctl codes 1\nask mirtoctl --encoding ''\nask mirtoctl -s 2 F\n"
             "ask mirtoctl --js\nask mirtoctl FC 1\n");
  std::string out;
  // Errors of bash join the output and so break the comparison below. If popen fails, the text
  // stays empty and the test fails as well.
  if (FILE* pipe = popen(("bash --norc --noprofile '" + script + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  // One line for each ask. In the fourth, the 2 belongs to -s, so F is still completed as a code;
  // the empty last line shows that nothing is offered for the parameters after a code.
  EXPECT_EQ(out,
            "search\n"
            "11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n"
            "utf-8 cp866\n"
            "FC FD\n"
            "--json\n"
            "\n");
}

}  // namespace
}  // namespace mirto::testing
