// What the input/output error stop says: the error numbers, "Runtime error NNN at XXXX:XXXX."
// and the standard error line that names the file, the operation and the system's reason
// ("mirto: out.dat: cannot create: Is a directory"). Below the front end a failed file operation
// is a FileError value that travels up; the stop itself (frontend/error_stop.h) is the front
// end's, once whatever held a port has closed it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirto::platform {

// DOS-style error numbers that callers see as exit codes.
inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kAccessDenied = 5;
inline constexpr int kDiskReadError = 100;
inline constexpr int kDiskWriteError = 101;

enum class FileOp : std::uint8_t { Open, Create, Read, Write, Close };

inline constexpr int kTooManyOpenFiles = 4;

// errno of a failed file operation -> error number (documented in io_error_stop.cc).
[[nodiscard]] int IoErrorNumber(int errno_value, FileOp op);
// The same, telling "file not found" (2) from "path not found" (3) for ENOENT by whether the
// folder that `path` names exists.
[[nodiscard]] int IoErrorNumber(int errno_value, FileOp op, const char* path);
// The message, without its line end, e.g. "Runtime error 101 at 0000:0000.".
[[nodiscard]] const char* IoErrorMessage(int error_number, char (&buffer)[40]);

// What failed: the file as the driver names it ("in.dat", the path from PATH_D=, ...), the
// operation and errno.
struct IoFailure {
  std::string_view file;
  FileOp op;
  int errno_value;
};
// The standard error line, without its line end.
[[nodiscard]] std::string IoFailureText(const IoFailure& failure);

// A failed file operation as a value, for whoever decides what it means (the front end stops;
// the library reports it). errno ENXIO on an open stands for "not a regular file or a character
// device" (a FIFO, a socket), as a non-blocking open of a FIFO without a reader answers.
struct FileError {
  std::string file;  // as the driver names it
  FileOp op = FileOp::Open;
  int errno_value = 0;
};
// The standard error line for it ("mirto: downlev.log: cannot write: No space left on device").
[[nodiscard]] std::string FileErrorText(const FileError& error);

// One diagnostic line on standard error (`text` and "\n"), written whole before it returns.
void WriteErrorLine(std::string_view text);

// The console shows its last, unfinished row when the program ends; the error stop calls this
// before it writes its message, so the screen and the message come out in order.
using FlushFunction = void (*)();
void SetConsoleFlush(FlushFunction flush);
void RunConsoleFlush();

}  // namespace mirto::platform
