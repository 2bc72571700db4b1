// What the input/output error stop says: the error numbers and "Runtime error NNN at XXXX:XXXX."
// Below the program a failed file operation is a FileError value that travels up; the stop
// itself (error_stop.h) is the program's, once whatever held a port has closed it.
#pragma once

#include <string_view>

#include "files/file_error.h"

namespace mirto::frontend {

// DOS-style error numbers that callers see as exit codes.
inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kAccessDenied = 5;
inline constexpr int kDiskReadError = 100;
inline constexpr int kDiskWriteError = 101;

inline constexpr int kTooManyOpenFiles = 4;

// errno of a failed file operation -> error number (documented in io_error_stop.cc).
[[nodiscard]] int IoErrorNumber(int errno_value, files::FileOp op);
// The same, telling "file not found" (2) from "path not found" (3) for ENOENT by whether the
// folder that `path` names exists.
[[nodiscard]] int IoErrorNumber(int errno_value, files::FileOp op, const char* path);
// The message, without its line end, e.g. "Runtime error 101 at 0000:0000.".
[[nodiscard]] const char* IoErrorMessage(int error_number, char (&buffer)[40]);

// One diagnostic line on standard error (`text` and "\n"), written whole before it returns.
void WriteErrorLine(std::string_view text);

// The console shows its last, unfinished row when the program ends; the error stop calls this
// before it writes its message, so the screen and the message come out in order.
using FlushFunction = void (*)();
void SetConsoleFlush(FlushFunction flush);
void RunConsoleFlush();

}  // namespace mirto::frontend
