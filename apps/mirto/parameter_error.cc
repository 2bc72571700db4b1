#include "parameter_error.h"

#include <cstdlib>

#include "usage.h"
#include "console.h"
#include "program_exit.h"
#include "io_error_stop.h"

namespace mirto::frontend {

void ParameterError() {
  Console& console = ActiveConsole();
  console.Write("\x8E\xE8\xA8\xA1\xAA\xA0 \xA2 \xAF\xA0\xE0\xA0\xAC\xA5\xE2\xE0\xA0\xE5");  // Ошибка в параметрах
  console.LineEnd();
  RunConsoleFlush();
  // The console text stays as callers know it; what the command line should look like goes to
  // standard error.
  WriteErrorLine(kUsageLine);
  std::exit(ExitCode(ExitStatus::kParameterError));
}

}  // namespace mirto::frontend
