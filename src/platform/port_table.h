// COM1 to COM4: which device each port number names. The environment variable MIRTO_COMn holds
// the device path of COMn (a /dev/serial/by-id/... link works as well as /dev/ttyUSB0); unset,
// COMn is /dev/ttyS<n-1>; set but empty, COMn is not present.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "mirto/mirto.hpp"

namespace mirto::platform {

inline constexpr std::uint8_t kPortCount = kLastPortNumber;
static_assert(kFirstPortNumber == 1, "COMn is entry n - 1 of the tables below");

// Environment variable and default device, by port number - 1.
inline constexpr std::array<const char*, kPortCount> kPortVariables = {"MIRTO_COM1", "MIRTO_COM2", "MIRTO_COM3",
                                                                       "MIRTO_COM4"};
inline constexpr std::array<const char*, kPortCount> kDefaultPortDevices = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2",
                                                                            "/dev/ttyS3"};

// The device path of COM`port_number`, or nothing when that port is not present (a number
// outside 1..4, or its variable set but empty).
[[nodiscard]] std::optional<std::string> PortDevicePath(std::uint8_t port_number);

}  // namespace mirto::platform
