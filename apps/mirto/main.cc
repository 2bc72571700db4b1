// mirto: no arguments shows the banner; "search" looks for the register on COM1..COM4; a port
// "1".."4" and a command code of two hexadecimal digits run that command for every line of
// "in.dat" into "out.dat".
#include <string>
#include <vector>

#include "console.h"
#include "program.h"
#include "settings_file.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
  using namespace mirto;
  std::vector<std::string> args(argv + 1, argv + argc);
  frontend::Settings settings;
  const frontend::PortAndClock devices;  // the serial devices of the ports
  frontend::IgnoreFileSizeSignal();
  // The banner has nothing to release; every other mode may hold a port when a stop arrives.
  if (!args.empty()) frontend::InstallStopHandlers();
  return frontend::RunProgram(args, frontend::StandardConsole(), settings, devices);
}
