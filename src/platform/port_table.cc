/*
 * Looks a COM port number up in the environment first, then among the default devices.
 */
#include "platform/port_table.h"

#include <stdlib.h>

namespace mirto::platform {

std::optional<std::string> PortDevicePath(std::uint8_t port_number) {
  if (port_number < 1 || port_number > kPortCount) return std::nullopt;
  // Port 4 is slot 3; the check above keeps 0 from wrapping round.
  const std::size_t slot = port_number - 1u;
  const char* configured = getenv(kPortVariables[slot]);
  if (configured == nullptr) return std::string(kDefaultPortDevices[slot]);
  if (*configured == '\0') return std::nullopt;
  return std::string(configured);
}

}  // namespace mirto::platform
