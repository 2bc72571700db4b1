// mirtoctl: the register from a shell or a program. One command from the command line, or many
// from standard input; results on standard output, diagnostics on standard error; nothing is read
// from or written to the current directory unless an option names a file.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <exception>
#include <variant>

#include "command_line.h"
#include "commands.h"
#include "exit_status.h"
#include "stop_watch.h"
#include "text_encoding.h"

namespace {

// A descriptor 0, 1 or 2 that the caller left closed would be the next one opened: the stop
// pipe would be read as standard input, a device written as standard output. /dev/null holds
// each place instead, before anything else is opened.
void FillStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

mirto::ctl::ExitStatus Main(int argc, char** argv) {
  using namespace mirto::ctl;
  FillStandardDescriptors();
  // A reader that goes away (`| head -1`) must not end mirtoctl between a command that went out
  // and its result: the write fails instead, and the result goes to stderr.
  signal(SIGPIPE, SIG_IGN);
  StopWatch stops;  // before any other thread, so every thread has the stop signals blocked
  std::setlocale(LC_CTYPE, "");
  std::variant<Options, ExitStatus> parsed = ParseCommandLine(argc, argv, EncodingOfLocale());
  if (const ExitStatus* status = std::get_if<ExitStatus>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  if (options.mode == Mode::kCodes || options.mode == Mode::kLog) stops.EndAtOnce();
  switch (options.mode) {
    case Mode::kOne: return RunOne(options, stops);
    case Mode::kRun: return RunMany(options, stops, STDIN_FILENO);
    case Mode::kSearch: return SearchRegisters(options, stops);
    case Mode::kCodes: return ListCodes(options);
    case Mode::kLog: return ShowLog(options);
  }
  return ExitStatus::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // The libraries it uses may throw (out of memory, a JSON value of an unexpected kind); say so
  // instead of ending without a word.
  try {
    return mirto::ctl::ExitCode(Main(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirtoctl: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "mirtoctl: unexpected error\n");
  }
  return mirto::ctl::ExitCode(mirto::ctl::ExitStatus::kUsage);
}
