// One register command from request to answer line: command execution, the one place where
// codec and link meet, in a layer of its own above both.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "codec/answer_decoding.h"
#include "codec/command_codes.h"
#include "link/exchange.h"
#include "link/frame.h"
#include "link/settings.h"

namespace mirto::command {

// What one command reads: where its exchange goes, and the exchange's own settings. A successful
// 0x14 changes SpeedCode and Exchange.TimeoutTicks.
struct CommandSettings {
  std::uint8_t SpeedCode = 0;
  std::uint8_t PortNumber = 0;
  link::ExchangeSettings Exchange;
};

struct CommandSession {
  CommandSettings& settings;
  link::ExchangeFunction exchange;       // Exchange with the real port, or a script in tests
  std::function<void()> save_settings;   // SaveSettings of the front end
  std::uint8_t LastResult = 0;
  std::uint8_t FieldStructure = 0;
  link::Frame LastAnswer{};  // the answer frame of the last exchange (see Exchange for what it holds)
  codec::DecodedAnswer LastDecoded{};  // that answer decoded, when the exchange succeeded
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

// One parameter line as the batch run runs it: a table command's 0x2E query first (with the line
// less its row); when that query fails on the line, its result is the line's and the command is
// not sent. `between`, when given, runs after the query and may keep the command from being sent
// (it returns false): the front end's stop, the library's check of the value against the size the
// register reported. Sets session.LastResult; returns the answer line, empty unless it is 0.
struct LineOutcome {
  std::string answer;
  bool query_failed = false;   // LastResult is the query's
  bool held_back = false;      // `between` kept the command back; LastResult is the query's (0)
};
[[nodiscard]] LineOutcome ExecuteLine(CommandSession& session, std::uint8_t command, std::string_view line,
                                      const std::function<bool()>& between = {});

}  // namespace mirto::command
