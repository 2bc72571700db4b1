#include "frontend/program.h"

#include "frontend/banner.h"
#include "frontend/batch_run.h"
#include "frontend/exchange_or_stop.h"
#include "frontend/search.h"
#include "frontend/settings_file.h"
#include "frontend/usage.h"

namespace mirto::frontend {

int RunProgram(const std::vector<std::string>& args, platform::Console& console, Settings& settings,
               link::LinkDevices& devices) {
  platform::UseConsole(console);
  if (args.empty()) {
    ShowBanner(console);
  } else if (AsksForHelpOrVersion(args)) {
    ShowHelpOrVersion(args, console);  // before the settings file: nothing is read or created
  } else {
    // Before any argument is looked at, so the file is read or created also for a wrong command line.
    LoadSettings(settings);
    if (args.size() == 1 && args[0] == kSearchArgument) {
      SearchDevices(console, [&](const link::Frame& request, link::Frame& answer, std::uint8_t port,
            std::uint8_t speed_code) {
        return ExchangeOrStop(request, answer, port, speed_code, settings.Exchange, devices);
      });
    } else {
      RunBatch(args, settings, devices);
    }
  }
  console.Flush();
  return 0;
}

}  // namespace mirto::frontend
