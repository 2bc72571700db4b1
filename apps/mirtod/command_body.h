// The JSON body of a command request, read by the one command reader (command_json.h), with the
// service's keys:
//   {"code": "11", "fields": [30, "text"], "key": "...", "expires": 1798675200}   or   {"code": "11", "line": "30"}
// The same body comes over HTTP and over a message broker. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command_json.h"

namespace mirto::daemon {

using apps::kMaxKeyLength;
using apps::KeyFault;
using CommandBody = apps::CommandJson;

// Why a body is refused: its words, and the refusal object's code and field.
struct BodyError {
  std::string message;
  int field = 0;                     // 1-based; 0 when the body as a whole is at fault
  std::optional<std::uint8_t> code;  // when it could be read
};

[[nodiscard]] std::variant<CommandBody, BodyError> ParseCommandBody(std::string_view body);

// The parameter line the body stands for, as the journal keeps it.
[[nodiscard]] std::string BodyLine(const CommandBody& body);

}  // namespace mirto::daemon
