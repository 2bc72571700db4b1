// What each form of mirtoctl does, over the library's C++ API. Each returns the exit status.
#pragma once

#include "command_line.h"
#include "stop_watch.h"

namespace mirto::ctl {

[[nodiscard]] int RunOne(const Options& options, StopWatch& stops);
// Reads `input_fd` to its end (or a stop), one command a line, one result a line on stdout.
[[nodiscard]] int RunMany(const Options& options, StopWatch& stops, int input_fd);
[[nodiscard]] int SearchRegisters(const Options& options, const StopWatch& stops);
[[nodiscard]] int ListCodes(const Options& options);
[[nodiscard]] int ShowLog(const Options& options);

}  // namespace mirto::ctl
