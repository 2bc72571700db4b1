// What the input/output error stop says: the errno mapping and the message bytes.
#include "io_error_stop.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/run_in_child.h"
#include "support/temp_dir.h"

namespace mirto::frontend {
namespace {

using files::FileOp;

// One errno value, the operation that met it, and the DOS number expected.
struct MappingCase {
  int errno_value;
  FileOp op;
  int number;
};

// The operation matters as well as the errno: EIO gives 100 for a read and 101 for a write. A
// quota error reported only at the close still counts as a failed write.
constexpr MappingCase kMapping[] = {
    {ENOENT, FileOp::Open, 2},      {ENOTDIR, FileOp::Open, 3},     {ENAMETOOLONG, FileOp::Create, 3},
    {EMFILE, FileOp::Open, 4},      {EACCES, FileOp::Open, 5},      {EPERM, FileOp::Create, 5},
    {EROFS, FileOp::Create, 5},     {EISDIR, FileOp::Read, 5},      {EIO, FileOp::Read, 100},
    {ENOSPC, FileOp::Write, 101},   {EIO, FileOp::Write, 101},      {EFBIG, FileOp::Write, 101},
    {EDQUOT, FileOp::Close, 101},   {EBUSY, FileOp::Open, 5},
};

TEST(IoErrorNumber, MapsErrnoToDosNumbers) {
  for (const MappingCase& c : kMapping) {
    EXPECT_EQ(IoErrorNumber(c.errno_value, c.op), c.number) << c.errno_value << " op " << static_cast<int>(c.op);
  }
}

// ENOENT alone cannot tell a missing file from a missing folder, so the path decides: 2 if its
// folder exists, 3 if not. A bare name belongs to the current folder.
TEST(IoErrorNumber, MissingFolderIsPathNotFound) {
  testing::TempDir dir;
  EXPECT_EQ(IoErrorNumber(ENOENT, FileOp::Open, (dir / "in.dat").c_str()), 2);
  EXPECT_EQ(IoErrorNumber(ENOENT, FileOp::Open, "in.dat"), 2);
  EXPECT_EQ(IoErrorNumber(ENOENT, FileOp::Create, (dir / "no/such/out.dat").c_str()), 3);
}

// The text is 31 characters and a terminator, which fits in 40. It has no line feed.
TEST(IoErrorMessage, ThreeDigitsAndAFixedCodePosition) {
  char buffer[40];
  EXPECT_STREQ(IoErrorMessage(2, buffer), "Runtime error 002 at 0000:0000.");
  EXPECT_STREQ(IoErrorMessage(101, buffer), "Runtime error 101 at 0000:0000.");
}

}  // namespace
}  // namespace mirto::frontend
