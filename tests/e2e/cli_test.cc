// The binary as a user runs it: in a fresh directory, every serial port absent (MIRTO_COMn=""),
// standard output a pipe; and once in a real terminal (tmux) to see the screen as it looks there.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

constexpr const char* kPortVariables[] = {"MIRTO_COM1", "MIRTO_COM2", "MIRTO_COM3", "MIRTO_COM4"};

// Runs the driver in `cwd` with its standard output and error on pipes; its device locks, if
// any, go to `cwd` too.
ChildOutcome RunMirto(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  return RunInChild([&] {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    for (const char* name : kPortVariables) setenv(name, "", 1);
    setenv("MIRTO_LOCK_DIR", cwd.c_str(), 1);
    setenv("LC_ALL", "C", 1);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    std::vector<std::string> argv_strings{MIRTO_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(MIRTO_BINARY, argv.data());
    _exit(127);
  });
}

const char kBanner[] =
    "             ╔═══════════════════════════════════════════════════╗\n"
    "             ║ Мирто, версия 2.4                                 ║\n"
    "             ║ ООО \"Образец\", г. Примерск, 2001                  ║\n"
    "             ║ Тел. (555) 555-0100, факс (555) 555-0101          ║\n"
    "             ║ Сайт www.example.com, почта mirto@example.com     ║\n"
    "             ╚═══════════════════════════════════════════════════╝\n";

const char kParameterError[] = "Ошибка в параметрах\n";
const char kUsage[] =
    "usage: mirto PORT CODE (PORT 1 to 4, CODE two hexadecimal digits, e.g. mirto 1 FC), mirto search, or mirto "
    "--help\n";

const char kSearchNothing[] =
    "Поиск устройства: порт COM 4 скорость 6\n"
    "Поиск закончен. Устройств не обнаружено.\n";

TEST(CliTest, NoArgumentsShowsTheBannerOnly) {
  TempDir dir;
  ChildOutcome run = RunMirto({}, dir.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kBanner);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(dir.Exists("mirtof.cfg"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CliTest, WrongCommandLinesAreParameterErrorsAfterTheSettingsFile) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"SEARCH"}, {"search", "x"}, {"1"}, {"0", "11"}, {"1", "xy"},
           // Only the whole command line "--help" or "--version" is asked for help.
           {"--HELP"}, {"-h"}, {"--help", "x"}, {"--version", "1"}, {"-V"}}) {
    TempDir dir;
    ChildOutcome run = RunMirto(args, dir.path());
    EXPECT_EQ(run.exit_code, 1) << args[0];
    EXPECT_EQ(run.out, kParameterError) << args[0];
    EXPECT_EQ(run.err, kUsage) << args[0];
    EXPECT_TRUE(dir.Exists("mirtof.cfg")) << args[0];
    EXPECT_FALSE(dir.Exists("out.dat")) << args[0];
  }
}

TEST(CliTest, HelpAndVersionReadAndCreateNothing) {
  for (const char* word : {"--help", "--version"}) {
    TempDir dir;
    ChildOutcome run = RunMirto({word}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << word;
    EXPECT_EQ(run.err, "") << word;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << word << ": no mirtof.cfg, no in.dat, no out.dat";
  }
  TempDir dir;
  EXPECT_EQ(RunMirto({"--version"}, dir.path()).out, "mirto 2.4\n");
  const ChildOutcome help = RunMirto({"--help"}, dir.path());
  EXPECT_EQ(help.out.rfind("Usage: mirto ", 0), 0u) << help.out;
  for (const char* named : {"mirto search", "mirto PORT CODE", "in.dat", "out.dat", "mirtof.cfg", "CP866", "255",
                            "MIRTO_COM1", "Runtime error"}) {
    EXPECT_NE(help.out.find(named), std::string::npos) << named;
  }
  // A settings file that is there is not read either: a directory in its place would stop a run.
  std::filesystem::create_directory(dir / "mirtof.cfg");
  EXPECT_EQ(RunMirto({"--help"}, dir.path()).exit_code, 0);
}

// Each failed file operation: standard output exactly as callers match it, and one line on
// standard error that names the file, the operation and the reason.
TEST(CliTest, ErrorStopNamesFileOperationAndReasonOnStandardError) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    void (*prepare)(const TempDir& dir);
    const char* out;
    int exit_code;
    const char* err;
  };
  const Case cases[] = {
      {"out.dat is a directory", [](const TempDir& dir) { fs::create_directory(dir / "out.dat"); },
       "Runtime error 005 at 0000:0000.\n", 5, "mirto: out.dat: cannot create: Is a directory\n"},
      {"in.dat is a directory", [](const TempDir& dir) { fs::create_directory(dir / "in.dat"); },
       "Runtime error 005 at 0000:0000.\n", 5, "mirto: in.dat: cannot read: Is a directory\n"},
      {"mirtof.cfg is a directory", [](const TempDir& dir) { fs::create_directory(dir / "mirtof.cfg"); },
       "Runtime error 005 at 0000:0000.\n", 5, "mirto: mirtof.cfg: cannot read: Is a directory\n"},
      {"out.dat on a full device",
       [](const TempDir& dir) {
         dir.Write("in.dat", "\r\n");
         fs::create_symlink("/dev/full", dir / "out.dat");
       },
       "Runtime error 101 at 0000:0000.\n", 101, "mirto: out.dat: cannot write: No space left on device\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.prepare(dir);
    ChildOutcome run = RunMirto({"1", "FC"}, dir.path());
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
}

TEST(CliTest, ParameterErrorKeepsAnExistingSettingsFile) {
  TempDir dir;
  dir.Write("mirtof.cfg", "; mine\r\nDSPEED=2\r\n");
  ChildOutcome run = RunMirto({"Search"}, dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(dir.Read("mirtof.cfg"), "; mine\r\nDSPEED=2\r\n");
}

TEST(CliTest, SearchWithEveryPortAbsent) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  ChildOutcome run = RunMirto({"search"}, dir.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kSearchNothing);
  // A port that is not there answers at once: 28 probes, no waiting (wide margin).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(dir.Exists("mirtof.cfg"));
  EXPECT_EQ(dir.Read("mirtof.cfg").substr(dir.Read("mirtof.cfg").find("DSPEED")),
            "DSPEED=1\r\nLOG_ON=0\r\nPATH_D=" + std::filesystem::canonical(dir.path()).string() + "/mirto.cfg\r\n");
}

// A real terminal: tmux on a private socket inside the test's directory.
class TmuxScreen {
 public:
  explicit TmuxScreen(const TempDir& dir) : dir_(dir), socket_((dir.path() / "tmux.sock").string()) {}
  ~TmuxScreen() { (void)Tmux("kill-server"); }

  static bool Available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

  // Runs the driver in a new 80x25 session, waits until it has ended, returns the pane's rows
  // (trailing blanks removed).
  std::vector<std::string> Run(const std::string& session, const std::string& args) {
    std::string done = (dir_.path() / (session + ".done")).string();
    const std::string dir = "'" + dir_.path().string() + "'";
    std::string command = "cd " + dir + " && env MIRTO_COM1= MIRTO_COM2= MIRTO_COM3= MIRTO_COM4= MIRTO_LOCK_DIR=" + dir +
                          " " + MIRTO_BINARY + " " + args + "; touch '" + done + "'; sleep 600";
    if (!Tmux("new-session -d -s " + session + " -x 80 -y 25 \"" + command + "\"")) return {};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string captured = Capture(session);
    std::vector<std::string> rows;
    std::istringstream in(captured);
    for (std::string row; std::getline(in, row);) {
      row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(row);
    }
    return rows;
  }

 private:
  std::string Prefix() const { return "LC_ALL=C.UTF-8 tmux -u -f /dev/null -S '" + socket_ + "' "; }
  bool Tmux(const std::string& arguments) const {
    return std::system((Prefix() + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string Capture(const std::string& session) const {
    std::string out;
    FILE* pipe = popen((Prefix() + "capture-pane -p -t " + session).c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
  }

  const TempDir& dir_;
  std::string socket_;
};

TEST(CliTerminalTest, BannerAndSearchLookRightOnScreen) {
  if (!TmuxScreen::Available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  TmuxScreen screen(dir);

  std::vector<std::string> rows = screen.Run("banner", "");
  ASSERT_GE(rows.size(), 7u);
  std::istringstream banner(kBanner);
  for (std::size_t i = 0; i < 6; ++i) {
    std::string line;
    std::getline(banner, line);
    EXPECT_EQ(rows[i], line) << "row " << i + 1;
  }
  EXPECT_EQ(rows[6], "");

  // The progress text overwrote itself in place: row 1 holds only the last one.
  rows = screen.Run("search", "search");
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], "Поиск устройства: порт COM 4 скорость 6");
  EXPECT_EQ(rows[1], "Поиск закончен. Устройств не обнаружено.");
  for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(rows[i], "") << "row " << i + 1;
}

}  // namespace
}  // namespace mirto::testing
