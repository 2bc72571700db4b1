// The settings that every subsystem reads. One instance lives for the run; who writes what:
// LoadSettings (SpeedCode, LogEnabled, ConfigPath), the batch run (PortNumber), ExecuteCommand
// after a successful 0x14 (SpeedCode, TimeoutTicks).
#pragma once

#include <cstdint>
#include <string>

namespace mirto::link {

struct Settings {
  std::uint8_t SpeedCode = 0;
  std::uint8_t PortNumber = 0;
  std::uint8_t TimeoutTicks = 3;
  bool LogEnabled = false;
  std::string ConfigPath;
};

}  // namespace mirto::link
