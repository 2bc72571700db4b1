// One entry of a command's trace (a decoded exchange log), the same for `mirtoctl --json log`,
// mirtod's journal and Python's LogEntry.as_dict():
//   {"record": 1, "kind": "request", "direction": "to_register", "bytes": "02 01 FC FD",
//    "code": "FC", "check_ok": true}
//   {"record": 1, "kind": "event", "text": "..."}             a line of the log that is no byte
// `kind` as KindName says it; `direction` "to_register" or "from_register"; `bytes` in hex as the
// line carried them; `code` two hex digits as a result's; `error_code` a number as a result's;
// `code`, `error_code` and `check_ok` only where the entry has them. Keys in this order.
#pragma once

#include <mirto/mirto.hpp>

#include <nlohmann/json.hpp>

namespace mirto::apps {

[[nodiscard]] nlohmann::ordered_json TraceEntryJson(const LogEntry& entry);

}  // namespace mirto::apps
