// The settings file: what each kind of line does, the file made at first start, the file written
// after a speed change, and the error stop on failed file operations.
#include "settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>

#include "files/text_file.h"
#include "support/temp_dir.h"

namespace mirto::frontend {
namespace {

using testing::ScopedCurrentDir;
using testing::TempDir;

// "; Файл конфигурации драйвера mirto.exe " with its line end.
constexpr char kCommentLine[] =
    "; \x94\xA0\xA9\xAB \xAA\xAE\xAD\xE4\xA8\xA3\xE3\xE0\xA0\xE6\xA8\xA8 \xA4\xE0\xA0\xA9\xA2\xA5\xE0\xA0 "
    "mirto.exe \r\n";

// One text of the startup file and the settings expected after reading it into a fresh Settings.
struct LoadCase {
  const char* name;
  std::string file;
  std::uint8_t speed_code;
  bool log_enabled;
  std::string config_path;
};

// Test output names the case, not the struct's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Speed 0 and log off are also the start values, so many cases first set DSPEED=2 or LOG_ON=1. If
// the 2 survives, the second line was ignored (dspeed=3, DSPEED =3, DSPEED=); if 0 comes out, the
// line was taken and its value refused (9, fast, 3A). Numbers are cut to their low byte before the
// speed range 0..8 is applied: 257 gives 1, -248 gives 8. A number outside 32 bits is invalid
// rather than cut: 2147483649 would have low byte 1, yet gives 0.
const LoadCase kLoadCases[] = {
    {"empty_file", "", 0, false, ""},
    {"plain_value", "DSPEED=3\r\n", 3, false, ""},
    {"blanks_before_key", "   DSPEED=3\r\n", 3, false, ""},
    {"blanks_before_value", "DSPEED=   3\r\n", 3, false, ""},
    {"blank_behind_value", "DSPEED=3 \r\n", 0, false, ""},
    {"plus_sign", "DSPEED=+3\r\n", 3, false, ""},
    {"dollar_hex", "DSPEED=$3\r\n", 3, false, ""},
    {"hex_lower_case", "DSPEED=$08\r\nLOG_ON=$ff\r\n", 8, true, ""},
    {"seven_taken", "DSPEED=7\r\n", 7, false, ""},
    {"eight_taken", "DSPEED=8\r\n", 8, false, ""},
    {"nine_gives_zero", "DSPEED=2\r\nDSPEED=9\r\n", 0, false, ""},
    {"zero_gives_zero", "DSPEED=2\r\nDSPEED=0\r\n", 0, false, ""},
    {"lower_case_key", "DSPEED=2\r\ndspeed=3\r\nlog_on=1\r\n", 2, false, ""},
    {"blank_before_equals", "DSPEED=2\r\nDSPEED =3\r\n", 2, false, ""},
    {"key_with_nothing_behind", "DSPEED=2\r\nDSPEED=\r\nLOG_ON=1\r\nLOG_ON=\r\n", 2, true, ""},
    {"key_with_blanks_behind", "DSPEED=2\r\nDSPEED=   \r\n", 0, false, ""},
    {"word_gives_zero", "DSPEED=2\r\nDSPEED=fast\r\n", 0, false, ""},
    {"later_line_decides", "DSPEED=2\r\nDSPEED=5\r\n", 5, false, ""},
    {"later_invalid_line_decides", "DSPEED=5\r\nDSPEED=x\r\n", 0, false, ""},
    {"comments", "; DSPEED=3\r\n   ;LOG_ON=1\r\n;PATH_D=a\r\n", 0, false, ""},
    {"tab_before_key", "\tDSPEED=3\r\n\tLOG_ON=1\r\n", 0, false, ""},
    {"lf_alone_ends_a_line", "DSPEED=3\nLOG_ON=1\nPATH_D=x.cfg\n", 3, true, "x.cfg"},
    {"cr_alone_ends_a_line", "DSPEED=3\rLOG_ON=1\r", 3, true, ""},
    {"no_line_end_at_the_end", "LOG_ON=1", 0, true, ""},
    {"ctrl_z_ends_the_text", "DSPEED=3\r\n\x1ALOG_ON=1\r\n", 3, false, ""},
    {"ctrl_z_inside_a_line", "DSPEED=4\x1A\r\nLOG_ON=1\r\n", 4, false, ""},
    {"log_one", "LOG_ON=1\r\n", 0, true, ""},
    {"log_two", "LOG_ON=2\r\n", 0, true, ""},
    {"log_zero", "LOG_ON=1\r\nLOG_ON=0\r\n", 0, false, ""},
    {"log_word", "LOG_ON=1\r\nLOG_ON=yes\r\n", 0, false, ""},
    {"path_kept_whole", "PATH_D= /srv/a b.cfg  \r\n", 0, false, " /srv/a b.cfg  "},
    {"path_later_line_decides", "PATH_D=one\r\nPATH_D=two\r\n", 0, false, "two"},
    {"other_keys_and_junk", "SPEED=3\r\nXXXXXXXX\r\nDSPEED\r\n\r\n     \r\n", 0, false, ""},
    {"the_created_file_read_back", std::string(kCommentLine) + "DSPEED=1\r\nLOG_ON=0\r\nPATH_D=/x/mirto.cfg\r\n", 1,
     false, "/x/mirto.cfg"},
    // Invalid numbers.
    {"sign_alone", "DSPEED=2\r\nDSPEED=+\r\n", 0, false, ""},
    {"dollar_alone", "DSPEED=2\r\nDSPEED=$\r\n", 0, false, ""},
    {"two_signs", "DSPEED=2\r\nDSPEED=+-3\r\n", 0, false, ""},
    {"sign_behind_dollar", "DSPEED=2\r\nDSPEED=$-3\r\n", 0, false, ""},
    {"hex_digit_in_decimal", "DSPEED=2\r\nDSPEED=3A\r\n", 0, false, ""},
    {"not_a_hex_digit", "DSPEED=2\r\nDSPEED=$G\r\n", 0, false, ""},
    // The 32-bit range: decimal signed, hexadecimal all 32 bits.
    {"decimal_past_32_bits", "DSPEED=2147483649\r\n", 0, false, ""},       // 0x80000001
    {"decimal_within_32_bits", "DSPEED=2147483393\r\n", 1, false, ""},     // 0x7FFFFF01
    {"hex_all_32_bits", "DSPEED=$FFFFFF01\r\n", 1, false, ""},
    {"hex_past_32_bits", "DSPEED=$100000001\r\n", 0, false, ""},
    {"most_negative", "LOG_ON=-2147483647\r\n", 0, true, ""},             // low byte 0x01
    {"past_most_negative", "LOG_ON=-2147483649\r\n", 0, false, ""},
    // The low eight bits decide for numbers outside 0..255.
    {"low_bits_257", "DSPEED=257\r\nLOG_ON=256\r\n", 1, false, ""},
    {"low_bits_minus_one", "DSPEED=-1\r\nLOG_ON=-1\r\n", 0, true, ""},
    {"low_bits_hex", "DSPEED=$103\r\nLOG_ON=$100\r\n", 3, false, ""},
    {"low_bits_minus_248", "DSPEED=-248\r\n", 8, false, ""},
};

// The parameterized cases run under the suite name Lines/LoadSettingsTest, apart from the plain
// TESTs below that use the same name.
class LoadSettingsTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSettingsTest, ReadsTheFile) {
  const LoadCase& test = GetParam();
  TempDir dir;
  // LoadSettings takes no path: it finds mirtof.cfg through the working directory. Declared after
  // dir, this object is also destroyed before the directory is.
  ScopedCurrentDir cwd(dir.path());
  dir.Write("mirtof.cfg", test.file);
  Settings settings;
  LoadSettings(settings);
  EXPECT_EQ(settings.SpeedCode, test.speed_code);
  EXPECT_EQ(settings.Exchange.LogEnabled, test.log_enabled);
  EXPECT_EQ(settings.ConfigPath, test.config_path);
  // Start values that no line of the file can change; a new key for either would have to change
  // these checks.
  EXPECT_EQ(settings.Exchange.TimeoutTicks, 3) << "not kept in the file";
  EXPECT_EQ(settings.PortNumber, 0) << "not kept in the file";
  EXPECT_EQ(dir.Read("mirtof.cfg"), test.file) << "reading leaves the file as it was";
}

INSTANTIATE_TEST_SUITE_P(Lines, LoadSettingsTest, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// A path has no 255-character limit: the line is read whole. Only a line longer than any path
// the system can open is cut (memory stays bounded), and the rest of it is skipped.
TEST(LoadSettingsTest, LongLinesAreReadWhole) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  // 1000 bytes over the limit, so that this line really is cut. The path line, at 300 characters,
  // is well past 255 but must come through whole.
  const std::string beyond(files::kMaxSettingsLineLength + 1000, 'b');
  dir.Write("mirtof.cfg", "PATH_D=" + std::string(300, 'a') + "\r\nDSPEED=3\r\nLOG_ON=" + beyond + "\r\n");
  Settings settings;
  LoadSettings(settings);
  EXPECT_EQ(settings.ConfigPath, std::string(300, 'a'));
  EXPECT_EQ(settings.SpeedCode, 3);
  EXPECT_FALSE(settings.Exchange.LogEnabled);  // a word, cut or not
}

// In a working directory deeper than 255 characters, the file that LoadSettings creates names
// mirto.cfg in that directory, and the next start reads that name back whole.
TEST(LoadSettingsTest, TheCreatedPathOfADeepDirectoryReadsBackWhole) {
  TempDir dir;
  // The three names alone make 120 + 1 + 120 + 1 + 40 = 282 characters, so the path passes 255
  // wherever the temporary directory lies. Each single name stays below the usual 255-byte limit
  // for one name.
  const std::filesystem::path deep = dir / (std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(40, 'f'));
  std::filesystem::create_directories(deep);
  ScopedCurrentDir cwd(deep);
  Settings first;
  LoadSettings(first);  // creates it
  // A second, fresh object: the path found in it can only have come from the file, not from the
  // call that created it.
  Settings settings;
  LoadSettings(settings);
  // Compared with the working directory as the system reports it, because that may differ from
  // deep when a symbolic link is on the way.
  EXPECT_EQ(settings.ConfigPath, (std::filesystem::current_path() / "mirto.cfg").string());
  EXPECT_GT(settings.ConfigPath.size(), 255u);
}

// The call that creates the file does not apply it: the file says DSPEED=1 while the speed in
// memory stays 0. Only the next call reads the 1 and the path.
TEST(LoadSettingsTest, CreatesTheStartupFileAndKeepsTheStartValues) {
  TempDir dir;
  std::filesystem::create_directory(dir / "Kassa Dir");  // the case of the folder is kept
  ScopedCurrentDir cwd(dir / "Kassa Dir");
  Settings settings;
  LoadSettings(settings);
  EXPECT_EQ(settings.SpeedCode, 0);
  EXPECT_FALSE(settings.Exchange.LogEnabled);
  EXPECT_EQ(settings.ConfigPath, "");
  const std::string folder = std::filesystem::current_path().string();
  EXPECT_EQ(dir.Read("Kassa Dir/mirtof.cfg"),
            "; \x94\xA0\xA9\xAB \xAA\xAE\xAD\xE4\xA8\xA3\xE3\xE0\xA0\xE6\xA8\xA8 \xA4\xE0\xA0\xA9\xA2\xA5\xE0\xA0 "
            "mirto.exe \r\n"  // ; Файл конфигурации драйвера mirto.exe
            "DSPEED=1\r\n"
            "LOG_ON=0\r\n"
            "PATH_D=" + folder + "/mirto.cfg\r\n");
  // The expected text is built from folder, so this check makes sure that folder itself has the
  // mixed-case name.
  EXPECT_NE(folder.find("/Kassa Dir"), std::string::npos);

  // The next start reads what was created.
  LoadSettings(settings);
  // The same object went from 0 to 1, which shows that the second call took the existing file
  // rather than creating it again.
  EXPECT_EQ(settings.SpeedCode, 1);
  EXPECT_EQ(settings.ConfigPath, folder + "/mirto.cfg");
}

TEST(SaveSettingsTest, WritesFourLinesReplacingTheOldFile) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  // The notes and the EXTRA line must be gone afterwards: saving writes the file anew from the
  // settings and merges nothing from the old text.
  dir.Write("mirto.cfg", "; my notes\r\nDSPEED=5\r\nLOG_ON=0\r\nPATH_D=elsewhere\r\nEXTRA=1\r\n; more and more\r\n");
  Settings settings;
  settings.SpeedCode = 2;
  settings.Exchange.LogEnabled = true;
  // Has no line in the expected file, so a changed timeout is not saved.
  settings.Exchange.TimeoutTicks = 9;
  // ConfigPath serves twice: it is the file that gets written, and it goes unchanged into the
  // PATH_D line.
  settings.ConfigPath = "mirto.cfg";  // bare name: the current directory
  SaveSettings(settings);
  EXPECT_EQ(dir.Read("mirto.cfg"), std::string(kCommentLine) +
                                       "DSPEED=2\r\n"
                                       "LOG_ON=1\r\n"
                                       "PATH_D=mirto.cfg\r\n");
}

// The speed is written as the one byte '0' + code, modulo 256, not as decimal digits. 12 gives 48
// + 12 = 60, '<'; 207 gives 255; 208 wraps to 0; 250 gives 298 - 256 = 42, '*'.
TEST(SaveSettingsTest, SpeedCodeAboveNineIsOneCharacter) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  struct Case {
    std::uint8_t speed_code;
    char shown;
  };
  for (Case test : {Case{0, '0'}, Case{9, '9'}, Case{12, '<'}, Case{207, '\xFF'}, Case{208, '\x00'}, Case{250, '*'}}) {
    Settings settings;
    settings.SpeedCode = test.speed_code;
    settings.ConfigPath = "out.cfg";
    SaveSettings(settings);
    // The character is added as a string of length 1 because for code 208 it is a zero byte, which
    // would end a C string. The code is printed as an int, since a uint8_t would come out as a
    // character.
    EXPECT_EQ(dir.Read("out.cfg"),
              std::string(kCommentLine) + "DSPEED=" + std::string(1, test.shown) + "\r\nLOG_ON=0\r\nPATH_D=out.cfg\r\n")
        << int{test.speed_code};
  }
}

TEST(SaveSettingsTest, ALongPathIsUsedWhole) {
  TempDir dir;
  // Far past the 79 characters a DOS file name was cut at.
  std::filesystem::path folder = dir / std::string(60, 'd') / std::string(60, 'e');
  std::filesystem::create_directories(folder);
  // No working directory is set here: the path in ConfigPath alone has to lead to the file.
  Settings settings;
  settings.SpeedCode = 4;
  settings.ConfigPath = (folder / "mirto.cfg").string();
  // Guards the test itself: with a shorter path it would pass without showing anything about long
  // ones.
  ASSERT_GT(settings.ConfigPath.size(), 79u);
  SaveSettings(settings);
  EXPECT_EQ(dir.Read(std::string(60, 'd') + "/" + std::string(60, 'e') + "/mirto.cfg"),
            std::string(kCommentLine) + "DSPEED=4\r\nLOG_ON=0\r\nPATH_D=" + settings.ConfigPath + "\r\n");
  // The iterator does not descend, so the one entry is the outer folder. A file made under a
  // shortened name directly in dir would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
      << "nothing written beside it";
}

// Standard output redirected into a file of the test's own directory for one call.
template <typename Body>
std::string StandardOutputOf(const TempDir& dir, Body body) {
  // Text buffered earlier has to go to the real standard output, or it would end up in the
  // captured file.
  std::fflush(stdout);
  // Keeps a second descriptor for the real output, since dup2 below closes the first one.
  int saved = dup(STDOUT_FILENO);
  int file = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, STDOUT_FILENO);
  // Descriptor 1 now refers to the same open file, so this one is no longer needed.
  close(file);
  // Nothing is flushed after body, so its output has to have reached the descriptor by the time it
  // returns.
  body();
  // Puts the real output back and at the same time closes the last descriptor of the capture file,
  // which is then read by name.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return dir.Read("stdout");
}

TEST(SaveSettingsTest, EmptyConfigPathWritesToStandardOutput) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  Settings settings;
  settings.SpeedCode = 3;
  std::string out = StandardOutputOf(dir, [&] { SaveSettings(settings); });
  EXPECT_EQ(out, std::string(kCommentLine) + "DSPEED=3\r\nLOG_ON=0\r\nPATH_D=\r\n");
  // Neither the usual settings file nor the startup file may appear in place of the output.
  EXPECT_FALSE(dir.Exists("mirto.cfg"));
  EXPECT_FALSE(dir.Exists("mirtof.cfg"));
}

// The input/output error stop ends the process with the error number; any code but 0 and 1.
bool EndedByTheErrorStop(int status) {
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first. A process
  // killed by a signal, such as a crash, therefore does not count as the error stop.
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1;
}

// A read failure must not be mistaken for a missing file, which LoadSettings would answer by
// creating a new one.
TEST(SettingsFileDeathTest, StartupFileThatCannotBeReadStopsAndIsNotEmptied) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  std::filesystem::create_directory(dir / "mirtof.cfg");  // opens, but every read fails
  Settings settings;
  // The call runs in a child process, since it ends the process it runs in. The file system is
  // shared, so the parent can check afterwards what the child left behind.
  EXPECT_EXIT(LoadSettings(settings), EndedByTheErrorStop, "");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "mirtof.cfg"));
}

TEST(SettingsFileDeathTest, StartupFileThatCannotBeCreatedStops) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  // A link to a file in a folder that does not exist: reading finds no file, and creating one
  // through the link fails as well. Unlike permission bits, this also works when the tests run as
  // root.
  std::filesystem::create_symlink(dir / "missing" / "mirtof.cfg", dir / "mirtof.cfg");
  Settings settings;
  EXPECT_EXIT(LoadSettings(settings), EndedByTheErrorStop, "");
}

TEST(SettingsFileDeathTest, ConfigPathThatCannotBeWrittenStops) {
  TempDir dir;
  ScopedCurrentDir cwd(dir.path());
  Settings settings;
  // The folder is missing, and saving does not create folders on the way to the file.
  settings.ConfigPath = (dir / "no such folder" / "mirto.cfg").string();
  EXPECT_EXIT(SaveSettings(settings), EndedByTheErrorStop, "");
}

// Only spaces at the front go: a tab stops the trimming and blanks at the end stay. The load cases
// with a tab before the key and with blanks around the path depend on the same rule.
TEST(TrimLeadingSpacesTest, OnlyBlanksGo) {
  EXPECT_EQ(TrimLeadingSpaces("   a b "), "a b ");
  EXPECT_EQ(TrimLeadingSpaces("    "), "");
  EXPECT_EQ(TrimLeadingSpaces(""), "");
  EXPECT_EQ(TrimLeadingSpaces("\t a"), "\t a");
}

// Spaces may lead, then one sign, then $ for hexadecimal; whatever follows the digits makes the
// text invalid. Decimal has the signed 32-bit range, so -2147483648 is a number and 2147483648 is
// not. Hexadecimal may fill all 32 bits and is read as their signed value: $FFFFFFFF is -1. The
// twenty nines exceed even 64 bits, so an overflow must be noticed while the digits are read.
TEST(ParseWholeNumberTest, Syntax) {
  struct Case {
    const char* text;
    // No value means invalid text, which stays distinct from a valid 0.
    std::optional<std::int32_t> value;
  };
  for (const Case& test : {Case{"0", 0}, Case{"  42", 42}, Case{"-7", -7}, Case{"+0", 0}, Case{"007", 7},
                           Case{"$7fffFFFF", 0x7FFFFFFF}, Case{"$FFFFFFFF", -1}, Case{"-$10", -16},
                           Case{"2147483647", 2147483647}, Case{"-2147483648", INT32_MIN},
                           Case{"2147483648", std::nullopt}, Case{"$100000000", std::nullopt},
                           Case{"", std::nullopt}, Case{"   ", std::nullopt}, Case{"-", std::nullopt},
                           Case{"$", std::nullopt}, Case{"1 ", std::nullopt}, Case{"1\t", std::nullopt},
                           Case{"0x10", std::nullopt}, Case{"$ 1", std::nullopt}, Case{"+ 1", std::nullopt},
                           Case{"\t1", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(ParseWholeNumber(test.text), test.value) << '"' << test.text << '"';
  }
}

}  // namespace
}  // namespace mirto::frontend
