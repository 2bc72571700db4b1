// A Device over any Port and Clock, for the library's own tests and fuzz targets; the port and
// the clock must outlive the Device. Nothing of it is installed.
#pragma once

#include "mirto/mirto.hpp"
#include "platform/clock.h"
#include "platform/port.h"

namespace mirto::api {

struct DeviceBuilder {
  [[nodiscard]] static std::variant<Device, DeviceError> Open(DeviceOptions options, platform::Port& port,
                                                              platform::Clock& clock);
};

}  // namespace mirto::api
