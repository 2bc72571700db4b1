#include "program.h"

#include "banner.h"
#include "batch_run.h"
#include "command_device.h"
#include "program_exit.h"
#include "search.h"
#include "settings_file.h"
#include "stop_signals.h"
#include "usage.h"

#include <string_view>
#include <variant>

#include "mirto/mirto.hpp"

namespace mirto::frontend {

int RunProgram(const std::vector<std::string>& args, Console& console, Settings& settings,
               const PortAndClock& devices) {
  UseConsole(console);
  if (args.empty()) {
    ShowBanner(console);
  } else if (AsksForHelpOrVersion(args)) {
    ShowHelpOrVersion(args, console);  // before the settings file: nothing is read or created
  } else {
    // Before any argument is looked at, so the file is read or created also for a wrong command line.
    LoadSettings(settings);
    if (args.size() == 1 && args[0] == kSearchArgument) {
      // Each probe is the device-type command through the library, logged like any exchange.
      SearchDevices(console, [&](std::uint8_t port, std::uint8_t speed_code) {
        Device device = OpenCommandDevice(settings, devices, port, speed_code);
        const CancelledOnStop cancelled_on_stop(device);
        const auto probed = device.Execute(kDeviceTypeCode, std::string_view());
        const CommandResult& result = std::get<CommandResult>(probed);  // no line: nothing to refuse
        StopIfLogFailed(result);
        return result.result;
      });
    } else {
      RunBatch(args, settings, devices);
    }
  }
  console.Flush();
  return ExitCode(ExitStatus::kOk);
}

}  // namespace mirto::frontend
