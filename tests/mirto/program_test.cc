// The mode choice, run in-process with a captured console and a port that is not there.
#include "program.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"

namespace mirto::frontend {
namespace {

using testing::ScopedCurrentDir;
using testing::TempDir;

// All that one run needs, with a port that refuses to open. The order of the members matters: port
// is built on clock, devices points to both, and the console's sink appends to out. The sink holds
// the address of the rig, so the rig must stay where it was built.
struct Rig {
  Rig() { port.RefuseOpen(); }
  testing::FakeClock clock;
  testing::ScriptedPort port{clock, {}};
  PortAndClock devices{&port, &clock};
  Settings settings;
  std::string out;
  Console console{Rendering::Plain, Charset::Utf8, 80, 25,
                            [this](std::string_view bytes) { out += bytes; }};
};

TEST(ProgramTest, NoArgumentsShowsTheBannerAndTouchesNoFile) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  Rig rig;
  EXPECT_EQ(RunProgram({}, rig.console, rig.settings, rig.devices), 0);
  // The six line feeds are the six rows of the banner and nothing else.
  EXPECT_EQ(std::count(rig.out.begin(), rig.out.end(), '\n'), 6);
  EXPECT_EQ(rig.out.rfind("             ╔═", 0), 0u);
  EXPECT_FALSE(dir.Exists("mirtof.cfg"));
  EXPECT_EQ(rig.port.opens(), 0);
}

TEST(ProgramTest, SearchReadsTheSettingsFirstAndProbesEveryPort) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  dir.Write("mirtof.cfg", "DSPEED=5\r\nLOG_ON=1\r\n");
  Rig rig;
  EXPECT_EQ(RunProgram({"search"}, rig.console, rig.settings, rig.devices), 0);
  EXPECT_EQ(rig.settings.SpeedCode, 5);
  EXPECT_TRUE(rig.settings.Exchange.LogEnabled);
  // The progress row is overwritten for each probe, and plain rendering prints it only when it is
  // left, so just the last port and speed appear.
  EXPECT_EQ(rig.out,
            "Поиск устройства: порт COM 4 скорость 6\n"
            "Поиск закончен. Устройств не обнаружено.\n");
  // Every port at every speed code, not the settings' speed code.
  ASSERT_EQ(rig.port.open_calls().size(), 28u);
  // 28 openings are 4 ports at 7 speed codes, 0 to 6, beginning with port 1 and ending with port
  // 4.
  EXPECT_EQ(rig.port.open_calls().front().first, 1);
  EXPECT_EQ(rig.port.open_calls().back().first, 4);
  EXPECT_FALSE(dir.Read("downlev.log").empty()) << "the probes are logged like any exchange";
}

// Each word gets a fresh folder, so a settings file found there could only come from that run.
TEST(ProgramTest, HelpAndVersionComeBeforeTheSettingsFile) {
  for (const char* word : {"--help", "--version"}) {
    TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    Rig rig;
    EXPECT_EQ(RunProgram({word}, rig.console, rig.settings, rig.devices), 0) << word;
    EXPECT_FALSE(dir.Exists("mirtof.cfg")) << word;
    EXPECT_EQ(rig.port.opens(), 0) << word;
    EXPECT_FALSE(rig.out.empty()) << word;
    if (std::string(word) == "--version") {
      EXPECT_EQ(rig.out, "mirto 2.4\n");
    }
  }
}

TEST(ProgramTest, SearchCreatesAMissingSettingsFile) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  Rig rig;
  EXPECT_EQ(RunProgram({"search"}, rig.console, rig.settings, rig.devices), 0);
  EXPECT_TRUE(dir.Exists("mirtof.cfg"));
  // The speed code keeps its initial 0, although the search has tried others.
  EXPECT_EQ(rig.settings.SpeedCode, 0) << "the created file is not read back";
  EXPECT_FALSE(dir.Exists("downlev.log")) << "the log is off";
}

// In the child of a death test the console writes to standard error, where the test can see it.
void RunWithConsoleOnStandardError(const std::vector<std::string>& args) {
  // The rig supplies the settings and the port that refuses to open. Its own console is not used,
  // because the string it fills is lost with the child.
  Rig rig;
  Console console(Rendering::Plain, Charset::Utf8, 80, 25, [](std::string_view bytes) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
  });
  (void)RunProgram(args, console, rig.settings, rig.devices);
}

// The word must be "search" in small letters and stand alone; otherwise the arguments must be a
// valid port and code. The settings file is on disk, so the parent can see that the child created
// it before it stopped. The pattern allows exactly two lines on standard error.
TEST(ProgramDeathTest, WrongCommandLinesEndInParameterErrorAfterTheSettings) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"SEARCH"}, {"Search"}, {"search", "x"}, {"5", "11"}, {"1"}, {"1", "1G"}}) {
    TempDir dir;
    ScopedCurrentDir cwd(dir.path());
    // The console's message, then the usage line, which goes to standard error on its own.
    EXPECT_EXIT(RunWithConsoleOnStandardError(args), ::testing::ExitedWithCode(1),
                "^Ошибка в параметрах\nusage: mirto PORT CODE [^\n]*\n$")
        << args[0];
    EXPECT_TRUE(dir.Exists("mirtof.cfg")) << args[0];
  }
}

}  // namespace
}  // namespace mirto::frontend
