// The exchange log read back: one entry per control byte or block, and one per other line.
#pragma once

#include <string_view>
#include <vector>

#include "mirto/mirto.hpp"

namespace mirto::api {

// Any bytes at all: what does not parse becomes an Event entry with the line's text.
[[nodiscard]] std::vector<LogEntry> DecodeLogText(std::string_view log);

}  // namespace mirto::api
