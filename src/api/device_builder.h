// A Device over any Port and Clock: the `mirto` command's own port, the library's tests and fuzz
// targets. The port and the clock must outlive the Device. Nothing of it is installed.
#pragma once

#include "mirto/mirto.hpp"
#include "platform/clock.h"
#include "platform/port.h"

namespace mirto::api {

struct DeviceBuilder {
  [[nodiscard]] static std::variant<Device, DeviceError> Open(DeviceOptions options, platform::Port& port,
                                                              platform::Clock& clock);
  // As Open, with any speed code: `mirto`'s settings file may hold 7 or 8, and every exchange at
  // such a code ends with result 4, nothing sent.
  [[nodiscard]] static std::variant<Device, DeviceError> OpenAnySpeed(DeviceOptions options, platform::Port& port,
                                                                      platform::Clock& clock);
};

}  // namespace mirto::api
