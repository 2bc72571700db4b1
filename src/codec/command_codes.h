// The command codes that the driver itself treats apart from the tables, named once.
#pragma once

#include <cstdint>

namespace mirto::codec {

inline constexpr std::uint8_t kFullStatus = 0x11;
// Changes the register's exchange parameters: speed code and time-out byte.
inline constexpr std::uint8_t kChangeExchangeParameters = 0x14;
// The table commands carry a value whose size the register reports to 0x2E first.
inline constexpr std::uint8_t kWriteTableField = 0x1E;  // its last field is FieldStructure bytes wide
inline constexpr std::uint8_t kReadTableField = 0x1F;
inline constexpr std::uint8_t kFieldStructureQuery = 0x2E;
// The device type: every register answers it, so the search probes with it.
inline constexpr std::uint8_t kDeviceType = 0xFC;

}  // namespace mirto::codec
