// The text-line rule (CR, CR LF and LF end a line; Ctrl-Z ends the text; lines cut at 255), the
// reader and writer over real files in a temporary folder, and their failures as values.
#include "files/text_file.h"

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
#include <variant>
#include <vector>

#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace mirto::files {
namespace {

using Lines = std::vector<std::string>;

// Opens that are expected to work; a failure fails the test.
std::optional<TextReader> OpenReader(const std::string& path, std::size_t max_length = kMaxTextLength) {
  // Three outcomes: an error is recorded as a test failure and comes back as nullopt, a missing
  // file comes back as nullopt with no failure recorded, and otherwise there is a reader. A caller
  // that needs the file must therefore still check has_value().
  auto opened = TextReader::TryOpen(path, max_length);
  if (const auto* error = std::get_if<FileError>(&opened)) {
    ADD_FAILURE() << FileErrorText(*error);
    return std::nullopt;
  }
  return std::get<std::optional<TextReader>>(std::move(opened));
}

TextWriter OpenWriter(const std::string& path, TextWriter::Mode mode) {
  auto opened = TextWriter::TryOpen(path, mode);
  if (const auto* error = std::get_if<FileError>(&opened)) ADD_FAILURE() << FileErrorText(*error);
  // With an error in the variant this throws std::bad_variant_access after the failure is
  // recorded, so the caller never goes on without a writer.
  return std::get<TextWriter>(std::move(opened));
}

// Here nullopt with no recorded failure means that another open holds the file; only a FileError
// fails the test.
std::optional<TextWriter> OpenExclusive(const std::string& path) {
  auto opened = TextWriter::TryOpenExclusive(path);
  if (const auto* error = std::get_if<FileError>(&opened)) {
    ADD_FAILURE() << FileErrorText(*error);
    return std::nullopt;
  }
  return std::get<std::optional<TextWriter>>(std::move(opened));
}

struct LineCase {
  const char* name;
  std::string bytes;
  Lines lines;
};

// Test output names the case, not the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Exactly the default limit: alone it must come back whole, and one more byte on the same line
// makes it a cut line.
const std::string k255(255, 'x');

// Literals such as "\x1A" "c" are split because a hex escape takes every hex digit that follows,
// so "\x1Ac" would be one escape; "\x1Ayy" needs no split, as y is no hex digit. The case with a
// NUL gives its length, since a string built from a plain literal would stop at the NUL.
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
  // The cap turns a scanner that never reaches its end into a test failure instead of a hang. The
  // longest case, 10002 bytes fed one at a time, needs little more than 10000 turns, so it stays
  // far below the cap.
  for (int steps = 0; steps < 100000; ++steps) {
    // A ready line is taken before anything else, so lines still waiting at the end of the text
    // are not lost. For "a\nb" fed by single bytes: "a" is taken after the LF, b is fed, Finish
    // makes "b" a line, it is taken, and only then does EndOfText return the list.
    if (scanner.HasLine()) {
      lines.push_back(scanner.TakeLine());
    } else if (scanner.EndOfText()) {
      return lines;
    } else if (pos == bytes.size()) {
      scanner.Finish();
    } else {
      // The position moves by the count Feed reports, not by the size offered, so bytes it did not
      // take are offered again.
      pos += scanner.Feed(bytes.substr(pos, std::min(chunk, bytes.size() - pos)));
    }
  }
  ADD_FAILURE() << "the scanner never came to the end";
  return lines;
}

// Each case goes through the scanner in one piece, through the scanner byte by byte and through a
// real file, so the result may not depend on where the input is split.
class LineRule : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRule, ScannerOnTheWholeText) { EXPECT_EQ(ScanAll(GetParam().bytes, GetParam().bytes.size() + 1), GetParam().lines); }

TEST_P(LineRule, ScannerFedByteByByte) { EXPECT_EQ(ScanAll(GetParam().bytes, 1), GetParam().lines); }

TEST_P(LineRule, TextReaderOnAFile) {
  testing::TempDir dir;
  dir.Write("in.dat", GetParam().bytes);
  auto reader = OpenReader((dir / "in.dat").string());
  ASSERT_TRUE(reader.has_value());
  Lines lines;
  while (!reader->AtEnd() && lines.size() < 100) lines.push_back(reader->ReadLine());
  EXPECT_EQ(lines, GetParam().lines);
  EXPECT_TRUE(reader->AtEnd());
  // A read past the end gives the same "" as an empty line, so callers must ask AtEnd first to
  // tell them apart.
  EXPECT_EQ(reader->ReadLine(), "");
  EXPECT_FALSE(reader->TryClose());
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(TextFile, LineRule, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineScanner, ACrAtTheEndOfAPieceEndsTheLineAndItsLfIsTakenLater) {
  LineScanner scanner;
  EXPECT_EQ(scanner.Feed("abc\r"), 4u);
  // The line is ready at the CR itself; the scanner does not wait for the next byte to learn
  // whether an LF follows.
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
  // The lines are 255, 256, 5 and 70000 bytes long. The second loses a single byte and the last
  // nearly all of its bytes, yet each must come out as one line, not as several pieces.
  dir.Write("in.dat", k255 + "\r\n" + k255 + "y\r\nshort\r\n" + std::string(70000, 'z') + "\r\n");
  auto reader = OpenReader((dir / "in.dat").string());
  ASSERT_TRUE(reader.has_value());
  struct Seen {
    std::size_t size;
    bool cut;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  while (!reader->AtEnd() && seen.size() < 10) {
    const std::string line = reader->ReadLine();
    // LastLineCut speaks of the line just read, so it is asked before the next ReadLine.
    seen.push_back({line.size(), reader->LastLineCut()});
  }
  const std::vector<Seen> expected = {{255, false}, {255, true}, {5, false}, {255, true}};
  EXPECT_EQ(seen, expected);
}

TEST(TextReader, ALongerLimitReadsTheLineWhole) {
  testing::TempDir dir;
  // 8 + 300 + 10 = 318 bytes, which the default limit of 255 would cut.
  const std::string path_line = "PATH_D=/" + std::string(300, 'p') + "/mirto.cfg";
  dir.Write("mirtof.cfg", path_line + "\r\nnext\r\n");
  auto reader = OpenReader((dir / "mirtof.cfg").string(), kMaxSettingsLineLength);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->ReadLine(), path_line);
  EXPECT_FALSE(reader->LastLineCut());
  EXPECT_EQ(reader->ReadLine(), "next");
}

TEST(TextReader, MissingFileIsNothing) {
  testing::TempDir dir;
  // OpenReader records a failure for any FileError, so this passes only if a missing file is
  // reported as an empty optional and not as an error.
  EXPECT_FALSE(OpenReader((dir / "in.dat").string()).has_value());
}

TEST(TextWriter, CreateEmptiesAppendKeepsAndLinesEndInCrLf) {
  testing::TempDir dir;
  dir.Write("out.dat", "old\r\n");
  const std::string path = (dir / "out.dat").string();
  {
    TextWriter writer = OpenWriter(path, TextWriter::Mode::Create);
    // The Try calls return an error only when something went wrong, so EXPECT_FALSE here asserts
    // success.
    EXPECT_FALSE(writer.TryWriteLine("0,1100"));
    EXPECT_FALSE(writer.TryWrite("\x8F"));
    EXPECT_FALSE(writer.TryClose());
  }
  EXPECT_EQ(dir.Read("out.dat"), "0,1100\r\n\x8F");
  {
    TextWriter writer = OpenWriter(path, TextWriter::Mode::Append);
    // There is no TryClose here: the bytes must be in the file once the writer goes out of scope.
    // The empty line adds just CR LF, which ends the line that TryWrite left open after \x8F.
    EXPECT_FALSE(writer.TryWriteLine(""));
  }
  EXPECT_EQ(dir.Read("out.dat"), "0,1100\r\n\x8F\r\n");
  {
    // Append must also create a file that is not there yet.
    TextWriter writer = OpenWriter((dir / "new.log").string(), TextWriter::Mode::Append);
    EXPECT_FALSE(writer.TryWriteLine("a"));
  }
  EXPECT_EQ(dir.Read("new.log"), "a\r\n");
}

TEST(TextWriter, EmptyPathIsStandardOutput) {
  // The child process has a standard output of its own, which the test can read back as child.out.
  const auto child = testing::RunInChild([] {
    TextWriter writer = OpenWriter("", TextWriter::Mode::Create);
    (void)writer.TryWriteLine("x");
    EXPECT_FALSE(writer.TryClose());
    // Standard output is still open after Close.
    TextWriter again = OpenWriter("", TextWriter::Mode::Append);
    (void)again.TryWrite("y");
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
  // Only the owner's write bit is added: 0444 | 0200 = 0644. Group and others stay read-only.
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
  std::optional<TextWriter> first = OpenExclusive(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->TryWriteLine("0,FC"));
  // Both opens come from one process, so the hold has to keep out a second open of the same
  // process too, not only other processes.
  EXPECT_FALSE(OpenExclusive(path).has_value());
  // Read while the first writer is still open: a written line is in the file before TryClose.
  EXPECT_EQ(dir.Read("out.dat"), "0,FC\r\n");
  EXPECT_FALSE(first->TryClose());
  std::optional<TextWriter> next = OpenExclusive(path);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(dir.Read("out.dat"), "");
  EXPECT_FALSE(next->TryWriteLine("1,"));
  EXPECT_FALSE(next->TryClose());
  EXPECT_EQ(dir.Read("out.dat"), "1,\r\n");
}

TEST(CreateEmptyFile, MakesAnEmptyFile) {
  testing::TempDir dir;
  EXPECT_FALSE(TryCreateEmptyFile((dir / "in.dat").string()));
  EXPECT_TRUE(dir.Exists("in.dat"));
  EXPECT_EQ(dir.Read("in.dat"), "");
}

TEST(FullPathInCurrentDirectory, PrefixesTheCurrentFolder) {
  testing::TempDir dir;
  testing::ScopedCurrentDir in(dir.path());
  char cwd[4096];
  // The expected path comes from getcwd, not from dir.path(), because getcwd gives the folder with
  // symbolic links resolved and the two can differ.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::get<std::string>(TryFullPathInCurrentDirectory("mirtof.cfg")), std::string(cwd) + "/mirtof.cfg");
}

// A failure is a value for the caller: the process goes on, and the file is named in it.
TEST(TextFileFailure, IsAValueNotTheEndOfTheProcess) {
  testing::TempDir dir;
  {
    // The folder "no" does not exist, and Create does not make it, hence ENOENT.
    auto opened = TextWriter::TryOpen((dir / "no/out.dat").string(), TextWriter::Mode::Create);
    const FileError* error = std::get_if<FileError>(&opened);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->op, FileOp::Create);
    EXPECT_EQ(error->errno_value, ENOENT);
    EXPECT_EQ(error->file, (dir / "no/out.dat").string());
  }
  {
    // On Linux /dev/full opens normally and refuses each write with ENOSPC, so the error must come
    // from TryWriteLine itself and not wait for the close.
    TextWriter writer = OpenWriter("/dev/full", TextWriter::Mode::Append);
    const std::optional<FileError> error = writer.TryWriteLine("x");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->op, FileOp::Write);
    EXPECT_EQ(error->errno_value, ENOSPC);
    EXPECT_EQ(error->file, "/dev/full");
  }
  {
    // A folder read as a file: the open passes, the read fails, and the reader says why.
    auto opened = TextReader::TryOpen(dir.path().string());
    std::optional<FileError> error;
    // The error may come from the open or from the first read; the test accepts both and checks
    // only that it is EISDIR.
    if (auto* failed = std::get_if<FileError>(&opened)) {
      error = *failed;
    } else {
      auto& reader = std::get<std::optional<TextReader>>(opened);
      ASSERT_TRUE(reader.has_value());
      // A failed read looks like the end of the text, so a caller that stops at AtEnd has to ask
      // Failure to tell an empty file from an unreadable one.
      EXPECT_TRUE(reader->AtEnd());
      error = reader->Failure();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errno_value, EISDIR);
  }
  {
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait forever;
    // TryOpen has to return with an error instead.
    mkfifo((dir / "in.dat").c_str(), 0644);
    auto opened = TextReader::TryOpen((dir / "in.dat").string());
    const FileError* error = std::get_if<FileError>(&opened);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errno_value, ENXIO);
  }
}

}  // namespace
}  // namespace mirto::files
