// A trace as the journal serves it. Rows journaled before the trace entry had its one shape
// (trace_json.h) hold {"direction": "to register", "code": 252, ...}: they are served in today's
// shape ("to_register", "FC"), so that a reader of the journal meets one form, old rows included.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace mirto::daemon {

// The stored trace text as JSON in today's shape; null when the row holds none that can be read.
[[nodiscard]] nlohmann::ordered_json StoredTrace(std::string_view text);

}  // namespace mirto::daemon
