// The front end's own files: a failure that the file layer reports ends the process in the
// input/output error stop, with the DOS error number, the message on standard output; a write
// that fails half way leaves the file cut back to its last whole line.
#include "file_or_stop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "files/text_file.h"
#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace mirto::frontend {
namespace {

using files::TextReader;
using files::TextWriter;
using files::TryCreateEmptyFile;

TextWriter OpenOrStop(const std::string& path, TextWriter::Mode mode) {
  return ValueOrStop(TextWriter::TryOpen(path, mode));
}

void ReadAllOrStop(const std::string& path) {
  std::optional<TextReader> reader = ValueOrStop(TextReader::TryOpen(path));
  if (!reader) return;
  while (!reader->AtEnd()) (void)reader->ReadLine();
  StopIfFailed(reader->Failure());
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
          exclusive ? ValueOrStop(TextWriter::TryOpenExclusive(path)) : OpenOrStop(path, TextWriter::Mode::Append);
      for (int i = 0; i < 10; ++i) {
        StopIfFailed(writer->TryWrite("abc"));  // an unfinished line ...
        StopIfFailed(writer->TryWriteLine("defghij"));  // ... and its end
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

// Failures end the process with the DOS error number, the message on standard output.
struct StopCase {
  const char* name;
  void (*body)(const testing::TempDir& dir);
  int number;
  bool rights = false;  // rests on access rights, which do not bind root
};

const StopCase kStopCases[] = {
    {"CreateInAMissingFolder",
     [](const testing::TempDir& dir) { (void)OpenOrStop((dir / "no/out.dat").string(), TextWriter::Mode::Create); },
     3},
    {"ReadAFolder",
     [](const testing::TempDir& dir) {
       ReadAllOrStop(dir.path().string());
     },
     5},
    {"AppendToAReadOnlyFile",
     [](const testing::TempDir& dir) {
       dir.Write("ro.log", "x");
       chmod((dir / "ro.log").c_str(), 0444);
       (void)OpenOrStop((dir / "ro.log").string(), TextWriter::Mode::Append);
     },
     5, true},
    {"CreateInAReadOnlyFolder",
     [](const testing::TempDir& dir) {
       std::filesystem::create_directory(dir / "ro");
       chmod((dir / "ro").c_str(), 0555);
       StopIfFailed(TryCreateEmptyFile((dir / "ro/in.dat").string()));
     },
     5, true},
    // A FIFO at a data file's name is refused at once, whether a peer holds it open or not.
    {"ReadAFifo",
     [](const testing::TempDir& dir) {
       mkfifo((dir / "in.dat").c_str(), 0644);
       ReadAllOrStop((dir / "in.dat").string());
     },
     5},
    {"AppendToAFifoThatHasAReader",
     [](const testing::TempDir& dir) {
       mkfifo((dir / "downlev.log").c_str(), 0644);
       const int peer = open((dir / "downlev.log").c_str(), O_RDONLY | O_NONBLOCK);
       (void)peer;
       (void)OpenOrStop((dir / "downlev.log").string(), TextWriter::Mode::Append);
     },
     5},
    {"CreateOverAFifoWithoutReader",
     [](const testing::TempDir& dir) {
       mkfifo((dir / "mirtof.cfg").c_str(), 0644);
       (void)OpenOrStop((dir / "mirtof.cfg").string(), TextWriter::Mode::Create);
     },
     5},
    {"WriteToAFullDevice",
     [](const testing::TempDir&) {
       TextWriter writer = OpenOrStop("/dev/full", TextWriter::Mode::Append);
       StopIfFailed(writer.TryWriteLine("x"));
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
}  // namespace mirto::frontend
