// One register command from request to answer line: command execution, the one place where
// codec and link meet, in a layer of its own above both.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "codec/command_codes.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "link/settings.h"

namespace mirto::command {

struct CommandSession {
  link::Settings& settings;
  link::ExchangeFunction exchange;       // Exchange with the real port, or a script in tests
  std::function<void()> save_settings;   // SaveSettings of the front end
  std::uint8_t LastResult = 0;
  std::uint8_t FieldStructure = 0;
  link::Frame LastAnswer{};  // the answer of the last command whose exchange succeeded
};

// Before each table command, 0x2E runs with the command's line less its third field (the row).
[[nodiscard]] constexpr bool NeedsFieldStructureQuery(std::uint8_t command) {
  return command == codec::kWriteTableField || command == codec::kReadTableField;
}
// The line without its third comma-separated field and the comma in front of it.
[[nodiscard]] std::string DropThirdField(std::string_view line);

// TimeoutTicks for the time-out byte of a 0x14 request.
[[nodiscard]] std::uint8_t TimeoutTicksFor(std::uint8_t timeout_byte);

// Sets session.LastResult; returns the answer line, empty unless LastResult is 0.
[[nodiscard]] std::string ExecuteCommand(CommandSession& session, std::uint8_t command, std::string_view line);

}  // namespace mirto::command
