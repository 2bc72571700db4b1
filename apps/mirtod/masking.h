// What the service shows of a request. The first field of a parameter line is the operator's
// password: journal rows, results, traces, MQTT results and the console show "***" in its place,
// and the bytes it became in a request block (with the block's check byte, which would give them
// away) likewise. The idempotency comparison keeps seeing the whole line through its digest
// (journal.h). The batch program's exchange log is not a door of the service and stays whole.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mirto/mirto.hpp"

namespace mirto::daemon {

inline constexpr char kHidden[] = "***";

// The line with its first field (up to its ending comma) shown as "***"; an empty line stays empty.
[[nodiscard]] std::string HiddenLine(std::string_view line);

// A refusal of the line's first field without the text it quotes ("field 1: \"***\" is not a
// number"); any other refusal as it is.
[[nodiscard]] std::string HiddenRefusal(const InputError& refused);

// The decoded exchange, one trace entry (trace_json.h) per control byte, block or log line, the
// password's bytes hidden in request blocks and in the log line that lists the data bytes.
[[nodiscard]] nlohmann::ordered_json HiddenTrace(const std::vector<LogEntry>& entries);

}  // namespace mirto::daemon
