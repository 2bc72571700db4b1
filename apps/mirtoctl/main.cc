// mirtoctl: the register from a shell or a program. One command from the command line, or many
// from standard input; results on standard output, diagnostics on standard error; nothing is read
// from or written to the current directory unless an option names a file.
#include <clocale>
#include <cstdio>
#include <exception>
#include <unistd.h>
#include <variant>

#include "command_line.h"
#include "commands.h"
#include "stop_watch.h"
#include "text_encoding.h"

namespace {

int Main(int argc, char** argv) {
  using namespace mirto::ctl;
  StopWatch stops;  // before any other thread, so every thread has the stop signals blocked
  std::setlocale(LC_CTYPE, "");
  std::variant<Options, int> parsed = ParseCommandLine(argc, argv, EncodingOfLocale());
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  if (options.mode == Mode::kCodes || options.mode == Mode::kLog) stops.EndAtOnce();
  switch (options.mode) {
    case Mode::kOne: return RunOne(options, stops);
    case Mode::kRun: return RunMany(options, stops, STDIN_FILENO);
    case Mode::kSearch: return SearchRegisters(options, stops);
    case Mode::kCodes: return ListCodes(options);
    case Mode::kLog: return ShowLog(options);
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The libraries it uses may throw (out of memory, a JSON value of an unexpected kind); say so
  // instead of ending without a word.
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirtoctl: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "mirtoctl: unexpected error\n");
  }
  return 2;
}
