/*
 * Turns the loaded settings into options for a library Device, and ends the program when an
 * exchange reports that its log could not be written.
 */
#include "command_device.h"
#include "error_stop.h"

#include <string>
#include <utility>
#include <variant>

#include "io_error_stop.h"

namespace mirto::frontend {

Device OpenCommandDevice(const Settings& settings, const PortAndClock& devices, std::uint8_t port,
                         std::uint8_t speed_code) {
  DeviceOptions options;
  options.port_number = port;
  options.speed_code = speed_code;
  options.timeout_ticks = settings.Exchange.TimeoutTicks;
  options.log_path = settings.Exchange.LogEnabled ? settings.Exchange.LogPath : std::string();
  options.lenient = true;
  options.encoding = TextEncoding::Cp866;
  options.log_checked_at_open = false;
  // Only a port number outside 1..4 could be refused, and the callers give 1..4.
  if (devices.port == nullptr) return std::get<Device>(OpenDevice(std::move(options), SpeedCodeCheck::AnyByte));
  // A caller that sets a port must set a clock too, as both are dereferenced here.
  return std::get<Device>(OpenDevice(std::move(options), *devices.port, *devices.clock, SpeedCodeCheck::AnyByte));
}

void StopIfLogFailed(const CommandResult& result) {
  if (!result.log_error) return;
  // Checked first because IoErrorStop never returns: a pending stop signal would otherwise end as
  // an error exit code.
  EndIfStopRequested();
  // The library keeps the platform's operation values (it checks so).
  IoErrorStop(files::FileError{result.log_error->path, static_cast<files::FileOp>(result.log_error->operation),
                                  result.log_error->system_error});
}

}  // namespace mirto::frontend
