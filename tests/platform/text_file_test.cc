// The text-line rule (CR, CR LF and LF end a line; Ctrl-Z ends the text; lines cut at 255), the
// reader and writer over real files in a temporary folder, and their failures as error stops.
#include "platform/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace mirto::platform {
namespace {

using Lines = std::vector<std::string>;

struct LineCase {
  const char* name;
  std::string bytes;
  Lines lines;
};

// Test output names the case, not the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const std::string k255(255, 'x');

std::vector<LineCase> LineCases() {
  return {
      {"Empty", "", {}},
      {"CrLf", "a\r\nb\r\n", {"a", "b"}},
      {"CrAlone", "a\rb\r", {"a", "b"}},
      {"LfAlone", "a\nb\n", {"a", "b"}},
      {"LfCrIsTwoLineEnds", "a\n\rb", {"a", "", "b"}},
      {"CrCrLf", "a\r\r\nb", {"a", "", "b"}},
      {"LastLineWithoutLineEnd", "a\r\nb", {"a", "b"}},
      {"NoExtraLineAfterTheLastLineEnd", "a\r\n", {"a"}},
      {"OnlyALineEnd", "\r\n", {""}},
      {"EmptyLinesKept", "\r\n\r\na\r\n", {"", "", "a"}},
      {"CtrlZEndsTheText", "a\r\nb\x1A" "c\r\nd\r\n", {"a", "b"}},
      {"CtrlZAtALineStart", "a\r\n\x1A" "b\r\n", {"a"}},
      {"CtrlZFirst", "\x1A" "a", {}},
      {"CodePage866Kept", "\x8F\xE0\xA8\r\n\xFF\x80", {"\x8F\xE0\xA8", "\xFF\x80"}},
      {"NulIsAnOrdinaryByte", std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
      {"Exactly255", k255 + "\r\nb", {k255, "b"}},
      {"CutAt255RestSkipped", k255 + "yyyy\r\nb", {k255, "b"}},
      {"CutLineWithCtrlZInItsRest", k255 + "yy\x1Ayy\r\nb", {k255}},
      {"LongerThanAReadChunk", std::string(10000, 'z') + "\nb", {std::string(255, 'z'), "b"}},
  };
}

// SplitLine over the whole text at once.
Lines SplitAll(std::string_view bytes) {
  Lines lines;
  for (;;) {
    const auto split = SplitLine(bytes, true);
    if (!split) {
      ADD_FAILURE() << "no line from a final chunk";
      return lines;
    }
    if (split->end_of_text && split->used == 0) return lines;
    lines.push_back(split->line);
    if (split->end_of_text) return lines;
    bytes.remove_prefix(split->used);
  }
}

class LineRule : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRule, SplitLineInMemory) { EXPECT_EQ(SplitAll(GetParam().bytes), GetParam().lines); }

TEST_P(LineRule, TextReaderOnAFile) {
  testing::TempDir dir;
  dir.Write("in.dat", GetParam().bytes);
  auto reader = TextReader::Open((dir / "in.dat").string());
  ASSERT_TRUE(reader.has_value());
  Lines lines;
  while (!reader->AtEnd() && lines.size() < 100) lines.push_back(reader->ReadLine());
  EXPECT_EQ(lines, GetParam().lines);
  EXPECT_TRUE(reader->AtEnd());
  EXPECT_EQ(reader->ReadLine(), "");
  reader->Close();
}

INSTANTIATE_TEST_SUITE_P(TextFile, LineRule, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitLine, ACrAtTheEndOfAChunkWaitsForItsLf) {
  EXPECT_FALSE(SplitLine("abc\r", false).has_value());
  EXPECT_FALSE(SplitLine("abc", false).has_value());
  const auto split = SplitLine("abc\r", true);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->line, "abc");
  EXPECT_EQ(split->used, 4u);
}

TEST(TextReader, MissingFileIsNothing) {
  testing::TempDir dir;
  EXPECT_FALSE(TextReader::Open((dir / "in.dat").string()).has_value());
}

TEST(TextWriter, CreateEmptiesAppendKeepsAndLinesEndInCrLf) {
  testing::TempDir dir;
  dir.Write("out.dat", "old\r\n");
  const std::string path = (dir / "out.dat").string();
  {
    TextWriter writer = TextWriter::Open(path, TextWriter::Mode::Create);
    writer.WriteLine("0,1100");
    writer.Write("\x8F");
    writer.Close();
  }
  EXPECT_EQ(dir.Read("out.dat"), "0,1100\r\n\x8F");
  {
    TextWriter writer = TextWriter::Open(path, TextWriter::Mode::Append);
    writer.WriteLine("");
  }
  EXPECT_EQ(dir.Read("out.dat"), "0,1100\r\n\x8F\r\n");
  {
    TextWriter writer = TextWriter::Open((dir / "new.log").string(), TextWriter::Mode::Append);
    writer.WriteLine("a");
  }
  EXPECT_EQ(dir.Read("new.log"), "a\r\n");
}

TEST(TextWriter, EmptyPathIsStandardOutput) {
  const auto child = testing::RunInChild([] {
    TextWriter writer = TextWriter::Open("", TextWriter::Mode::Create);
    writer.WriteLine("x");
    writer.Close();
    // Standard output is still open after Close.
    TextWriter again = TextWriter::Open("", TextWriter::Mode::Append);
    again.Write("y");
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, "x\r\ny");
}

TEST(MakeWritable, GivesTheOwnerWriteAccessAndIgnoresAMissingFile) {
  testing::TempDir dir;
  dir.Write("downlev.log", "kept\r\n");
  const std::string path = (dir / "downlev.log").string();
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  MakeWritable(path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  MakeWritable((dir / "missing").string());
  EXPECT_FALSE(dir.Exists("missing"));
}

TEST(CreateEmptyFile, MakesAnEmptyFile) {
  testing::TempDir dir;
  CreateEmptyFile((dir / "in.dat").string());
  EXPECT_TRUE(dir.Exists("in.dat"));
  EXPECT_EQ(dir.Read("in.dat"), "");
}

TEST(FullPathInCurrentDirectory, PrefixesTheCurrentFolder) {
  testing::TempDir dir;
  testing::ScopedCurrentDir in(dir.path());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(FullPathInCurrentDirectory("mirtof.cfg"), std::string(cwd) + "/mirtof.cfg");
}

// Failures end the process with the DOS error number, the message on standard output.
struct StopCase {
  const char* name;
  void (*body)(const testing::TempDir& dir);
  int number;
  bool rights = false;  // rests on access rights, which do not bind root
};

const StopCase kStopCases[] = {
    {"CreateInAMissingFolder",
     [](const testing::TempDir& dir) { (void)TextWriter::Open((dir / "no/out.dat").string(), TextWriter::Mode::Create); },
     3},
    {"ReadAFolder",
     [](const testing::TempDir& dir) {
       auto reader = TextReader::Open(dir.path().string());
       if (reader) (void)reader->AtEnd();
     },
     5},
    {"AppendToAReadOnlyFile",
     [](const testing::TempDir& dir) {
       dir.Write("ro.log", "x");
       chmod((dir / "ro.log").c_str(), 0444);
       (void)TextWriter::Open((dir / "ro.log").string(), TextWriter::Mode::Append);
     },
     5, true},
    {"CreateInAReadOnlyFolder",
     [](const testing::TempDir& dir) {
       std::filesystem::create_directory(dir / "ro");
       chmod((dir / "ro").c_str(), 0555);
       CreateEmptyFile((dir / "ro/in.dat").string());
     },
     5, true},
    {"WriteToAFullDevice",
     [](const testing::TempDir&) {
       TextWriter writer = TextWriter::Open("/dev/full", TextWriter::Mode::Append);
       writer.WriteLine("x");
     },
     101},
};

TEST(TextFileErrorStop, EndsWithTheErrorNumber) {
  for (const StopCase& c : kStopCases) {
    if (c.rights && geteuid() == 0) continue;
    testing::TempDir dir;
    const auto child = testing::RunInChild([&] { c.body(dir); });
    char expected[64];
    std::snprintf(expected, sizeof expected, "Runtime error %03d at 0000:0000.\n", c.number);
    EXPECT_EQ(child.exit_code, c.number) << c.name;
    EXPECT_EQ(child.out, expected) << c.name;
  }
}

}  // namespace
}  // namespace mirto::platform
