// One register command from request to answer line; the one place where codec and link meet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "link/exchange.h"
#include "link/frame.h"
#include "link/settings.h"

namespace mirto::codec {

struct CommandSession {
  link::Settings& settings;
  link::ExchangeFunction exchange;       // Exchange with the real port, or a script in tests
  std::function<void()> save_settings;   // SaveSettings of the front end
  std::uint8_t LastResult = 0;
  std::uint8_t FieldStructure = 0;
  link::Frame LastAnswer{};  // the answer of the last command whose exchange succeeded
};

// The table commands carry a value whose size the register reports to 0x2E first: before each
// of them, 0x2E runs with the command's line less its third field (the row).
inline constexpr std::uint8_t kWriteTableField = 0x1E;
inline constexpr std::uint8_t kReadTableField = 0x1F;
inline constexpr std::uint8_t kFieldStructureQuery = 0x2E;
[[nodiscard]] constexpr bool NeedsFieldStructureQuery(std::uint8_t command) {
  return command == kWriteTableField || command == kReadTableField;
}
// The line without its third comma-separated field and the comma in front of it.
[[nodiscard]] std::string DropThirdField(std::string_view line);

// TimeoutTicks for the time-out byte of a 0x14 request.
[[nodiscard]] std::uint8_t TimeoutTicksFor(std::uint8_t timeout_byte);

// Sets session.LastResult; returns the answer line, empty unless LastResult is 0.
[[nodiscard]] std::string ExecuteCommand(CommandSession& session, std::uint8_t command, std::string_view line);

}  // namespace mirto::codec
