// The JSON form of one command's result, the same for mirtoctl --json, mirtod and its MQTT front:
//   {"line": 3, "code": "11", "result": 0, "ok": true, "error_code": 0, "fields": [...],
//    "outcome": "answered", "ms": 12.5}
// `line` only when the caller numbers its lines (mirtoctl run); `code` two upper-case hex digits
// (as the request gives it); `ok` when the exchange went through and the register's error code is
// 0; `error_code` only when the register answered; `outcome` "not sent", "answered" or "may have
// been executed"; `reason` only when it is not ok; `warning` only beside an answer whose closing
// handshake failed; numbers stay JSON numbers, texts strings, an empty optional field is null.
// Keys in this order.
#pragma once

#include <mirto/mirto.hpp>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mirto::apps {

// The exchange went through and the register took the command (error code 0).
[[nodiscard]] bool Succeeded(const CommandResult& result);

// Why a result is not ok: the library's reason, or the register's error code
// ("the register answered with error code 0x16"); empty when it is ok.
[[nodiscard]] std::string ReasonOf(const CommandResult& result);

[[nodiscard]] nlohmann::ordered_json ResultJson(const CommandResult& result,
                                                std::optional<std::uint64_t> line = std::nullopt);

// "not sent", "answered", "may have been executed".
[[nodiscard]] const char* OutcomeName(Outcome outcome);

// "FC": a command code or a byte as the answer line shows it.
[[nodiscard]] std::string HexCode(std::uint8_t code);
// "02 FC 03": bytes on the line, as the logs of both front ends show them.
[[nodiscard]] std::string HexBytes(const std::vector<std::uint8_t>& bytes);
// "ENQ", "ACK", "request", ...: what a log entry records.
[[nodiscard]] const char* KindName(LogEntry::Kind kind);

}  // namespace mirto::apps
