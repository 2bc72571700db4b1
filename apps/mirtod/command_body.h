// The JSON body of a command request, read by the one command reader (command_json.h), with the
// service's keys:
//   {"code": "11", "fields": [30, "text"], "key": "...", "expires": 1798675200}   or   {"code": "11", "line": "30"}
// A batch, the commands of one receipt, say: a JSON array of such bodies, or an object
//   {"commands": [...], "stop_on_failure": true}
// Each command of a batch needs its own key. The same bodies come over HTTP and over a message
// broker. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_json.h"

namespace mirto::daemon {

using apps::kMaxKeyLength;
using apps::KeyFault;
using CommandBody = apps::CommandJson;

// Why a body is refused: its words, and the refusal object's code and field.
struct BodyError {
  std::string message;
  int field = 0;                     // 1-based; 0 when the body as a whole is at fault
  std::optional<std::uint8_t> code = std::nullopt;  // when it could be read
  bool too_many = false;             // a batch of more than kMaxBatchCommands
};

[[nodiscard]] std::variant<CommandBody, BodyError> ParseCommandBody(std::string_view body);

// At most this many commands in one batch (a receipt's lines, with room to spare).
inline constexpr std::size_t kMaxBatchCommands = 100;

struct CommandBatch {
  // In order; one that cannot be read, or has no key, is answered with why in its place.
  std::vector<std::variant<CommandBody, BodyError>> commands;
  // The first command that does not succeed leaves the rest unsent (each answered "skipped").
  bool stop_on_failure = false;
};

// What a command request asks for: one command or a batch.
using CommandRequest = std::variant<CommandBody, CommandBatch>;

// One command or a batch, read once. A batch that is no array of 1..kMaxBatchCommands objects
// (or whose object form holds other keys) is refused as a whole.
[[nodiscard]] std::variant<CommandBody, CommandBatch, BodyError> ParseCommandRequest(std::string_view body);

// The parameter line the body stands for, as the journal keeps it.
[[nodiscard]] std::string BodyLine(const CommandBody& body);

}  // namespace mirto::daemon
