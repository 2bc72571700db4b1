// The input/output error stop: "Runtime error NNN at XXXX:XXXX." and a line end on standard
// output, exit code NNN. Only the front end calls it, once whatever held a port has closed it.
// A stop for a failed file operation also names the file, the operation and the system's reason
// in one line on standard error; standard output keeps only the fixed line that callers match.
#pragma once

#include "io_error_stop.h"

namespace mirto::frontend {

// The stop for a file error value: the FIFO case as access denied in plain words, any other as
// the stop for a failed file operation.
[[noreturn]] void IoErrorStop(const files::FileError& error);
// The stop for a failed file operation: the standard error line, then the stop with the failure's
// error number (an open or create tells a missing folder from a missing file by `file`).
[[noreturn]] void IoErrorStop(const files::IoFailure& failure);
// The bare stop: standard output only.
[[noreturn]] void IoErrorStop(int error_number);

// If a stop signal was requested: restore its default action and raise it, so that whoever
// started the program sees the signal. Returns only when no stop is pending; called with no
// port open.
void EndIfStopRequested();

}  // namespace mirto::frontend
