// mirto: no arguments shows the banner; "search" looks for the register on COM1..COM4; a port
// "1".."4" and a command code of two hexadecimal digits run that command for every line of
// "in.dat" into "out.dat".
#include <string>
#include <vector>

#include "program.h"
#include "link/exchange.h"
#include "settings_file.h"
#include "console.h"
#include "platform/serial_tty.h"
#include "stop_signals.h"
#include "platform/tick_clock.h"

int main(int argc, char** argv) {
  using namespace mirto;
  std::vector<std::string> args(argv + 1, argv + argc);
  frontend::Settings settings;
  platform::SerialTty port;
  platform::TickClock clock;
  link::LinkDevices devices{port, clock};
  platform::IgnoreFileSizeSignal();
  // The banner has nothing to release; every other mode may hold a port when a stop arrives.
  if (!args.empty()) {
    platform::InstallStopHandlers();
    port.UseCancelFlag(platform::StopFlag());
  }
  return frontend::RunProgram(args, platform::StandardConsole(), settings, devices);
}
