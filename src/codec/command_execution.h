// One register command from request to answer line; the one place where codec and link meet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "link/exchange.h"
#include "link/settings.h"

namespace mirto::codec {

struct CommandSession {
  link::Settings& settings;
  link::ExchangeFunction exchange;       // Exchange with the real port, or a script in tests
  std::function<void()> save_settings;   // SaveSettings of the front end
  std::uint8_t LastResult = 0;
  std::uint8_t FieldStructure = 0;
};

// TimeoutTicks for the time-out byte of a 0x14 request.
[[nodiscard]] std::uint8_t TimeoutTicksFor(std::uint8_t timeout_byte);

// Sets session.LastResult; returns the answer line, empty unless LastResult is 0.
[[nodiscard]] std::string ExecuteCommand(CommandSession& session, std::uint8_t command, std::string_view line);

}  // namespace mirto::codec
