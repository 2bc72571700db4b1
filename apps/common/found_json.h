// One register that a search found, the same for `mirtoctl --json search` and Python's
// Found.as_dict(); mirtod's device objects name the speed code the same way:
//   {"path": "/dev/ttyUSB0", "port": 1, "speed_code": 2}
// `port` (1..4) only when the register was found through MIRTO_COMn. Keys in this order.
#pragma once

#include <mirto/mirto.hpp>

#include <nlohmann/json.hpp>

namespace mirto::apps {

[[nodiscard]] nlohmann::ordered_json FoundJson(const Found& found);

}  // namespace mirto::apps
