// The one reader of a command given as JSON: a `mirtoctl run` line, a mirtod request body, an MQTT
// command payload.
//   {"code": "11", "fields": [30, "text"]}    the fields, each whole (no escapes)
//   {"code": "11", "line": "30"}              or one parameter line, as in.dat holds it
// and, for the service only, "key" (an idempotency key) and "expires" (Unix time, whole seconds:
// a command whose turn comes at or after it is not sent).
// `code` is one or two hex digits in a string (a JSON number would be ambiguous: 11 or 0x11?);
// a field is an integer or a string (a fraction as a string, "1.5": a JSON number's text is not
// the one that was written); a key given twice is refused, as is any key not named here, so
// nothing half-understood is sent. Pure; never throws for bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "result_json.h"

namespace mirto::apps {

inline constexpr std::size_t kMaxKeyLength = 128;
inline constexpr std::size_t kMaxFields = 256;

struct CommandJson {
  std::uint8_t code = 0;
  bool has_line = false;            // the "line" form, else the "fields" form (maybe empty)
  std::string line;
  std::vector<std::string> fields;  // each as text, as mirtoctl takes FIELD arguments
  std::string key;                  // empty when none is given
  std::optional<std::int64_t> expires;  // Unix time, s; none: no deadline
};

// Which keys the reader takes beside "code", "fields" and "line".
enum class CommandKeys : std::uint8_t { Command, Service /* also "key" and "expires" */ };

// The command, or why it is refused (with the field at fault, and the code when it was read).
[[nodiscard]] std::variant<CommandJson, InputRefusal> ReadCommandJson(std::string_view text, CommandKeys keys);
// The same, of a value read already (an item of a batch of commands).
[[nodiscard]] std::variant<CommandJson, InputRefusal> ReadCommandObject(const nlohmann::json& object, CommandKeys keys);

// An idempotency key: 1..128 printable ASCII characters. The fault, or nothing when good.
[[nodiscard]] std::optional<std::string> KeyFault(std::string_view key);

}  // namespace mirto::apps
