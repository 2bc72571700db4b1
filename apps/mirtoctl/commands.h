// What each form of mirtoctl does, over the library's C++ API. Each returns the exit status.
#pragma once

#include "command_line.h"
#include "exit_status.h"
#include "stop_watch.h"

namespace mirto::ctl {

[[nodiscard]] ExitStatus RunOne(const Options& options, StopWatch& stops);
// Reads `input_fd` to its end (or a stop), one command a line, one result a line on stdout.
[[nodiscard]] ExitStatus RunMany(const Options& options, StopWatch& stops, int input_fd);
[[nodiscard]] ExitStatus SearchRegisters(const Options& options, const StopWatch& stops);
[[nodiscard]] ExitStatus ListCodes(const Options& options);
[[nodiscard]] ExitStatus ShowLog(const Options& options);

}  // namespace mirto::ctl
