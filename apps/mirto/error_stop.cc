#include "error_stop.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "program_exit.h"
#include "stop_signals.h"
#include "files/write_all.h"

namespace mirto::frontend {
namespace {
// The program names itself before the library's text of a failed file operation.
constexpr std::string_view kErrorLineStart = "mirto: ";

bool g_stopping = false;

// A failure inside the flush stops at once, without running it again.
void PrepareStop() {
  if (g_stopping) return;
  g_stopping = true;
  RunConsoleFlush();
}

}  // namespace

void IoErrorStop(const files::IoFailure& failure) {
  const bool opening = failure.op == files::FileOp::Open || failure.op == files::FileOp::Create;
  const std::string file(failure.file);
  const int error_number = opening ? IoErrorNumber(failure.errno_value, failure.op, file.c_str())
                                   : IoErrorNumber(failure.errno_value, failure.op);
  PrepareStop();
  WriteErrorLine(std::string(kErrorLineStart) + files::IoFailureText(failure));
  IoErrorStop(error_number);
}

void IoErrorStop(int error_number) {
  PrepareStop();
  char buffer[40];
  std::string message = IoErrorMessage(error_number, buffer);
  message += '\n';
  (void)files::WriteAll(STDOUT_FILENO, message);  // a failure leaves nowhere to report to
  _exit(IoErrorExitCode(error_number));
}

void IoErrorStop(const files::FileError& error) {
  // Opened without blocking, a FIFO that nobody reads (or a socket) answers ENXIO: access denied.
  if (error.errno_value == ENXIO && (error.op == files::FileOp::Open || error.op == files::FileOp::Create)) {
    PrepareStop();
    WriteErrorLine(std::string(kErrorLineStart) + files::FileErrorText(error));
    IoErrorStop(kAccessDenied);
  }
  IoErrorStop(files::IoFailure{error.file, error.op, error.errno_value});
}

void EndIfStopRequested() {
  const int signal_number = RequestedStopSignal();
  if (signal_number == 0) return;
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  // A signal still pending is delivered here; one already taken by the handler is raised again.
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
  _exit(SignalExitCode(signal_number));  // not reached: the default action ends the process
}

}  // namespace mirto::frontend
