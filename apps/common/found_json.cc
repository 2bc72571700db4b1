/*
 * Builds the JSON object of one found register, leaving out a port number that is not positive.
 */
#include "found_json.h"

namespace mirto::apps {

nlohmann::ordered_json FoundJson(const Found& found) {
  nlohmann::ordered_json out = {{"path", found.path}};
  if (found.port_number > 0) out["port"] = found.port_number;
  out["speed_code"] = found.speed_code;
  return out;
}

}  // namespace mirto::apps
