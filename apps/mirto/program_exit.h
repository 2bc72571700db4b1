// mirto's exit status: 0 at the normal end, 1 for a wrong command line (ParameterError), the error
// number of an input/output error stop ("Runtime error NNN", io_error_stop.h), and for a stop
// signal the status of a process that the signal ended (128 + its number, should raising it fail).
#pragma once

namespace mirto::frontend {

enum class ExitStatus : int {
  kOk = 0,
  kParameterError = 1,
};

// The numbers the process ends with, each made in one place.
[[nodiscard]] constexpr int ExitCode(ExitStatus status) { return static_cast<int>(status); }
// The status byte of an error stop: the error number's low eight bits.
[[nodiscard]] constexpr int IoErrorExitCode(int error_number) { return error_number & 0xFF; }
[[nodiscard]] constexpr int SignalExitCode(int signal_number) { return 128 + signal_number; }

}  // namespace mirto::frontend
