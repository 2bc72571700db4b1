// The JSON form of one command's result, the same for mirtoctl --json, mirtod (HTTP and MQTT) and
// Python's Result.as_dict():
//   {"line": 3, "code": "11", "result": 0, "ok": true, "error_code": 0, "fields": [...],
//    "outcome": "answered", "ms": 12.5}
// `line` only when the caller numbers its lines (mirtoctl run); `code` two upper-case hex digits
// (as the request gives it); `ok` as CommandResult::succeeded() says: the exchange went through and
// the register's error code is 0; `error_code` only when the register answered; `outcome` "not sent", "answered" or "may have
// been executed"; `reason` only when it is not ok; `warning` only beside an answer whose closing
// handshake failed; numbers stay JSON numbers, texts strings, an empty optional field is null.
// Keys in this order. A front end adds its own transport keys after them (mirtod: "key", "id",
// "replay"; MQTT: "status").
//
// A command refused for its input, before anything was sent, is the same object with result 2:
//   {"line": 3, "code": "11", "result": 2, "ok": false, "field": 2, "fields": [],
//    "outcome": "not sent", "reason": "field 2: ...", "ms": 0}
// `code` null when the input had none that could be read; `field` (1-based) only when one field is
// at fault.
#pragma once

#include <mirto/mirto.hpp>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mirto::apps {

// Why a result is not ok: the library's reason, or the register's error code
// ("the register answered with error code 0x16"); empty when it is ok.
[[nodiscard]] std::string ReasonOf(const CommandResult& result);

[[nodiscard]] nlohmann::ordered_json ResultJson(const CommandResult& result,
                                                std::optional<std::uint64_t> line = std::nullopt);

// The result of input refused before sending, as out.dat's "2,".
inline constexpr int kRefusedResult = 2;

struct InputRefusal {
  std::optional<std::uint8_t> code;  // the command, when it could be read
  std::string reason;                // "field 2: ..." or what was wrong with the command
  int field = 0;                     // 1-based; 0 when the command as a whole is at fault
};
[[nodiscard]] nlohmann::ordered_json RefusalJson(const InputRefusal& refusal,
                                                 std::optional<std::uint64_t> line = std::nullopt);

// "not sent", "answered", "may have been executed".
[[nodiscard]] const char* OutcomeName(Outcome outcome);

// "FC": a command code or a byte as the answer line shows it.
[[nodiscard]] std::string HexCode(std::uint8_t code);
// "02 FC 03": bytes on the line, as the logs of both front ends show them.
[[nodiscard]] std::string HexBytes(const std::vector<std::uint8_t>& bytes);
// "ENQ", "ACK", "request", ...: what a log entry records.
[[nodiscard]] const char* KindName(LogEntry::Kind kind);
// "to_register", "from_register".
[[nodiscard]] const char* DirectionName(LogEntry::Direction direction);

}  // namespace mirto::apps
