// The input/output error stop: message bytes, exit code, and the console flush before them.
#include "error_stop.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/run_in_child.h"

namespace mirto::frontend {
namespace {

using files::FileError;
using files::FileOp;
using files::IoFailure;

// The flush writes a marker to standard output, so its order shows in the bytes.
void MarkFlush() { (void)!write(STDOUT_FILENO, "[flush]", 7); }

TEST(IoErrorStop, FlushesThenWritesAndExits) {
  const auto child = testing::RunInChild([] {
    SetConsoleFlush(MarkFlush);
    IoErrorStop(kDiskWriteError);
  });
  EXPECT_EQ(child.exit_code, 101);
  EXPECT_EQ(child.out, "[flush]Runtime error 101 at 0000:0000.\n");
  EXPECT_EQ(child.err, "");
}

TEST(IoErrorStop, WithNothingRegistered) {
  const auto child = testing::RunInChild([] { IoErrorStop(kFileNotFound); });
  EXPECT_EQ(child.exit_code, 2);
  EXPECT_EQ(child.out, "Runtime error 002 at 0000:0000.\n");
}

// A failed file operation: the fixed line on standard output as ever, and beside it one line on
// standard error that names the file, the operation and the reason.
TEST(IoErrorStop, AFailureNamesFileOperationAndReason) {
  struct Case {
    IoFailure failure;
    int exit_code;
    const char* err;
  };
  const Case cases[] = {
      {{"out.dat", FileOp::Create, EISDIR}, 5, "mirto: out.dat: cannot create: Is a directory\n"},
      {{"in.dat", FileOp::Read, EIO}, 100, "mirto: in.dat: cannot read: Input/output error\n"},
      {{"out.dat", FileOp::Write, ENOSPC}, 101, "mirto: out.dat: cannot write: No space left on device\n"},
      {{"downlev.log", FileOp::Open, EACCES}, 5, "mirto: downlev.log: cannot open: Permission denied\n"},
      {{"/no/such/folder/mirto.cfg", FileOp::Create, ENOENT}, 3,
       "mirto: /no/such/folder/mirto.cfg: cannot create: No such file or directory\n"},
      {{"mirtof.cfg", FileOp::Close, EDQUOT}, 101, "mirto: mirtof.cfg: cannot close: Disk quota exceeded\n"},
  };
  for (const Case& c : cases) {
    const auto child = testing::RunInChild([&] {
      SetConsoleFlush(MarkFlush);
      IoErrorStop(c.failure);
    });
    EXPECT_EQ(child.exit_code, c.exit_code) << c.err;
    char buffer[40];
    EXPECT_EQ(child.out, std::string("[flush]") + IoErrorMessage(c.exit_code, buffer) + "\n") << c.err;
    EXPECT_EQ(child.err, c.err);
  }
}

// A failure as a value stops the same way; a FIFO refused at its open is access denied in words.
TEST(IoErrorStop, AFileErrorValue) {
  const auto fifo = testing::RunInChild([] { IoErrorStop(FileError{"out.dat", FileOp::Create, ENXIO}); });
  EXPECT_EQ(fifo.exit_code, 5);
  EXPECT_EQ(fifo.out, "Runtime error 005 at 0000:0000.\n");
  EXPECT_EQ(fifo.err, "mirto: out.dat: refused: not a regular file or a character device\n");
  const auto full = testing::RunInChild([] { IoErrorStop(FileError{"downlev.log", FileOp::Write, ENOSPC}); });
  EXPECT_EQ(full.exit_code, 101);
  EXPECT_EQ(full.err, "mirto: downlev.log: cannot write: No space left on device\n");
}

}  // namespace
}  // namespace mirto::frontend
