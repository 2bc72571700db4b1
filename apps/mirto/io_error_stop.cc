// The input/output error numbers and texts (the stop itself is in error_stop.cc).
//
// errno -> error number, the numbers DOS programs report (and callers test as exit codes):
//   ENOENT                                     2  file not found (3 when its folder is missing too)
//   ENOTDIR, ENAMETOOLONG, ELOOP               3  path not found
//   EMFILE, ENFILE                             4  too many open files
//   EACCES, EPERM, EROFS, EISDIR, ETXTBSY      5  access denied
//   anything else, by operation:
//     Read                                   100  disk read error
//     Write, Close                           101  disk write error (ENOSPC, EDQUOT, EFBIG, EIO, ...;
//                                                 close(2) reports late write errors)
//     Open, Create                             5  access denied (the file cannot be used)
//
// The code position of the message is always "0000:0000": there is no code segment to point at,
// and a fixed text is what a caller can match.
// The line end is "\n": standard output goes to a Linux console, pipe or script here; the files
// that the driver writes keep their CR LF.
#include "io_error_stop.h"

#include "files/write_all.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace mirto::frontend {

using files::FileOp;

namespace {

FlushFunction g_console_flush = nullptr;

void WriteAllTo(int fd, std::string_view bytes) {
  (void)files::WriteAll(fd, bytes);  // a failure leaves nowhere to report to
}

bool FolderOfPathExists(const char* path) {
  std::string folder(path);
  const auto slash = folder.find_last_of('/');
  if (slash == std::string::npos) return true;  // the current directory
  folder.resize(slash == 0 ? 1 : slash);
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int IoErrorNumber(int errno_value, files::FileOp op) {
  switch (errno_value) {
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return kAccessDenied;
    default:
      break;
  }
  switch (op) {
    case FileOp::Read:
      return kDiskReadError;
    case FileOp::Write:
    case FileOp::Close:
      return kDiskWriteError;
    case FileOp::Open:
    case FileOp::Create:
      break;
  }
  return kAccessDenied;
}

int IoErrorNumber(int errno_value, files::FileOp op, const char* path) {
  if (errno_value == ENOENT && path != nullptr && !FolderOfPathExists(path)) return kPathNotFound;
  return IoErrorNumber(errno_value, op);
}

const char* IoErrorMessage(int error_number, char (&buffer)[40]) {
  std::snprintf(buffer, sizeof buffer, "Runtime error %03d at 0000:0000.", error_number % 1000);
  return buffer;
}

void WriteErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteAllTo(STDERR_FILENO, line);
}

void SetConsoleFlush(FlushFunction flush) { g_console_flush = flush; }

void RunConsoleFlush() {
  if (g_console_flush != nullptr) g_console_flush();
}

}  // namespace mirto::frontend
