// The JSON body of a command request, read strictly:
//   {"code": "11", "fields": [30, "text"], "key": "...", "expires": 1798675200}   or   {"code": "11", "line": "30"}
// `code` is one or two hex digits in a string (a JSON number would be ambiguous: 11 or 0x11?);
// fields are integers or strings; nothing else is accepted, so nothing half-understood is sent.
// `expires` is the command's deadline in Unix time, whole seconds (UTC, no time zone to get wrong):
// a command whose turn comes at or after it is not sent.
// The same body comes over HTTP and over a message broker. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirto::daemon {

inline constexpr std::size_t kMaxKeyLength = 128;

struct CommandBody {
  std::uint8_t code = 0;
  bool has_line = false;            // the "line" form, else the "fields" form (maybe empty)
  std::string line;
  std::vector<std::string> fields;  // each as text, as mirtoctl takes FIELD arguments
  std::string key;                  // empty when the body names none
  std::optional<std::int64_t> expires;  // Unix time, s; none: no deadline
};

struct BodyError {
  std::string message;
  int field = 0;   // the item of "fields" (from 1) that is wrong; 0: another member
};

[[nodiscard]] std::variant<CommandBody, BodyError> ParseCommandBody(std::string_view body);

// An idempotency key: 1..128 printable ASCII characters. The fault, or nothing when good.
[[nodiscard]] std::optional<std::string> KeyFault(std::string_view key);

// The parameter line the body stands for, as the journal keeps it.
[[nodiscard]] std::string BodyLine(const CommandBody& body);

}  // namespace mirto::daemon
