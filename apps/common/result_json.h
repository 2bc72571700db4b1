// The JSON form of one command's result, the same for mirtoctl --json and mirtod:
//   {"code": "11", "result": 0, "ok": true, "error_code": 0, "fields": [...], "ms": 12.5}
// `code` is two upper-case hex digits (as the request gives it); `error_code` only when the
// register answered; `reason` only when it failed; numbers stay JSON numbers, texts strings,
// an empty optional field is null.
#pragma once

#include <nlohmann/json.hpp>

#include "mirto/mirto.hpp"

namespace mirto::apps {

[[nodiscard]] nlohmann::json ResultJson(const CommandResult& result);

}  // namespace mirto::apps
