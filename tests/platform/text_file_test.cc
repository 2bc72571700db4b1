// The text-line rule (CR, CR LF and LF end a line; Ctrl-Z ends the text; lines cut at 255), the
// reader and writer over real files in a temporary folder, and their failures as error stops.
#include "platform/text_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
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

// The scanner fed `chunk` bytes at a time, to the end of the text.
Lines ScanAll(std::string_view bytes, std::size_t chunk) {
  LineScanner scanner;
  Lines lines;
  std::size_t pos = 0;
  for (int steps = 0; steps < 100000; ++steps) {
    if (scanner.HasLine()) {
      lines.push_back(scanner.TakeLine());
    } else if (scanner.EndOfText()) {
      return lines;
    } else if (pos == bytes.size()) {
      scanner.Finish();
    } else {
      pos += scanner.Feed(bytes.substr(pos, std::min(chunk, bytes.size() - pos)));
    }
  }
  ADD_FAILURE() << "the scanner never came to the end";
  return lines;
}

class LineRule : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRule, ScannerOnTheWholeText) { EXPECT_EQ(ScanAll(GetParam().bytes, GetParam().bytes.size() + 1), GetParam().lines); }

TEST_P(LineRule, ScannerFedByteByByte) { EXPECT_EQ(ScanAll(GetParam().bytes, 1), GetParam().lines); }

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

TEST(LineScanner, ACrAtTheEndOfAPieceEndsTheLineAndItsLfIsTakenLater) {
  LineScanner scanner;
  EXPECT_EQ(scanner.Feed("abc\r"), 4u);
  ASSERT_TRUE(scanner.HasLine());
  EXPECT_EQ(scanner.TakeLine(), "abc");
  EXPECT_EQ(scanner.Feed("\nd"), 2u);  // the LF belongs to the line end; "d" begins the next line
  EXPECT_FALSE(scanner.HasLine());
  scanner.Finish();
  ASSERT_TRUE(scanner.HasLine());
  EXPECT_EQ(scanner.TakeLine(), "d");
  EXPECT_TRUE(scanner.EndOfText());
}

// The reader says which lines were longer than its limit; a line of exactly the limit is whole.
TEST(TextReader, MarksTheLinesItCut) {
  testing::TempDir dir;
  dir.Write("in.dat", k255 + "\r\n" + k255 + "y\r\nshort\r\n" + std::string(70000, 'z') + "\r\n");
  auto reader = TextReader::Open((dir / "in.dat").string());
  ASSERT_TRUE(reader.has_value());
  struct Seen {
    std::size_t size;
    bool cut;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  while (!reader->AtEnd() && seen.size() < 10) {
    const std::string line = reader->ReadLine();
    seen.push_back({line.size(), reader->LastLineCut()});
  }
  const std::vector<Seen> expected = {{255, false}, {255, true}, {5, false}, {255, true}};
  EXPECT_EQ(seen, expected);
}

TEST(TextReader, ALongerLimitReadsTheLineWhole) {
  testing::TempDir dir;
  const std::string path_line = "PATH_D=/" + std::string(300, 'p') + "/mirto.cfg";
  dir.Write("mirtof.cfg", path_line + "\r\nnext\r\n");
  auto reader = TextReader::Open((dir / "mirtof.cfg").string(), kMaxSettingsLineLength);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->ReadLine(), path_line);
  EXPECT_FALSE(reader->LastLineCut());
  EXPECT_EQ(reader->ReadLine(), "next");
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

// Only the file that is itself at the name: a link's target keeps its attributes.
TEST(MakeWritable, LeavesTheTargetOfALinkAlone) {
  testing::TempDir dir;
  dir.Write("target", "x");
  ASSERT_EQ(chmod((dir / "target").c_str(), 0444), 0);
  std::filesystem::create_symlink(dir / "target", dir / "downlev.log");
  MakeWritable((dir / "downlev.log").string());
  struct stat st;
  ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// One run owns the result file: a second open gets nothing while the first holds it, and leaves
// the file as it was; once the first is closed, the next open empties it.
TEST(TextWriter, AnExclusiveFileIsRefusedToASecondOpenAndNotEmptiedByIt) {
  testing::TempDir dir;
  const std::string path = (dir / "out.dat").string();
  std::optional<TextWriter> first = TextWriter::OpenExclusive(path);
  ASSERT_TRUE(first.has_value());
  first->WriteLine("0,FC");
  EXPECT_FALSE(TextWriter::OpenExclusive(path).has_value());
  EXPECT_EQ(dir.Read("out.dat"), "0,FC\r\n");
  first->Close();
  std::optional<TextWriter> next = TextWriter::OpenExclusive(path);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(dir.Read("out.dat"), "");
  next->WriteLine("1,");
  next->Close();
  EXPECT_EQ(dir.Read("out.dat"), "1,\r\n");
}

// A write that does not fit whole (the file-size limit falls inside it, SIGXFSZ ignored as the
// driver does): the file is cut back to its last whole line, then the write failure stop.
TEST(TextWriter, AWriteThatFailsHalfWayIsCutBackToTheLastWholeLine) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "append");
    testing::TempDir dir;
    dir.Write("out.dat", exclusive ? "" : "old\r\n");
    const std::string path = (dir / "out.dat").string();
    const auto child = testing::RunInChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{40, 40};  // the standard output of RunInChild is a pipe: no limit there
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(99);
      std::optional<TextWriter> writer =
          exclusive ? TextWriter::OpenExclusive(path) : TextWriter::Open(path, TextWriter::Mode::Append);
      for (int i = 0; i < 10; ++i) {
        writer->Write("abc");  // an unfinished line ...
        writer->WriteLine("defghij");  // ... and its end
      }
    });
    EXPECT_EQ(child.exit_code, 101);
    EXPECT_EQ(child.out, "Runtime error 101 at 0000:0000.\n");
    // 12 bytes a line: the line that would cross byte 40 goes, with its unfinished start.
    std::string expected = exclusive ? "" : "old\r\n";
    while (expected.size() + 12 <= 40) expected += "abcdefghij\r\n";
    EXPECT_EQ(dir.Read("out.dat"), expected);
  }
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
    // A FIFO at a data file's name is refused at once, whether a peer holds it open or not.
    {"ReadAFifo",
     [](const testing::TempDir& dir) {
       mkfifo((dir / "in.dat").c_str(), 0644);
       (void)TextReader::Open((dir / "in.dat").string());
     },
     5},
    {"AppendToAFifoThatHasAReader",
     [](const testing::TempDir& dir) {
       mkfifo((dir / "downlev.log").c_str(), 0644);
       const int peer = open((dir / "downlev.log").c_str(), O_RDONLY | O_NONBLOCK);
       (void)peer;
       (void)TextWriter::Open((dir / "downlev.log").string(), TextWriter::Mode::Append);
     },
     5},
    {"CreateOverAFifoWithoutReader",
     [](const testing::TempDir& dir) {
       mkfifo((dir / "mirtof.cfg").c_str(), 0644);
       (void)TextWriter::Open((dir / "mirtof.cfg").string(), TextWriter::Mode::Create);
     },
     5},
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
