#pragma once

#include <cstdint>

namespace mirto::link {

// 2 is never returned.
enum class ExchangeResult : std::uint8_t { Ok = 0, Failed = 1, NoPort = 3, BadSpeed = 4 };

}  // namespace mirto::link
