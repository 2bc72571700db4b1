#include "result_json.h"

#include <cmath>
#include <cstdio>

namespace mirto::apps {

nlohmann::json ResultJson(const CommandResult& result) {
  char code[3];
  std::snprintf(code, sizeof code, "%02X", result.code);
  nlohmann::json fields = nlohmann::json::array();
  for (const AnswerField& field : result.fields) {
    if (const auto* number = std::get_if<std::int64_t>(&field)) {
      fields.push_back(*number);
    } else if (const auto* text = std::get_if<std::string>(&field)) {
      fields.push_back(*text);
    } else {
      fields.push_back(nullptr);
    }
  }
  nlohmann::json out = {
      {"code", code},
      {"result", static_cast<int>(result.result)},
      {"ok", result.ok()},
  };
  if (result.error_code) out["error_code"] = *result.error_code;
  out["fields"] = std::move(fields);
  if (!result.ok()) out["reason"] = result.reason;
  // Milliseconds to the microsecond: enough for a person, stable in a journal.
  out["ms"] = std::round(result.ms * 1000.0) / 1000.0;
  return out;
}

}  // namespace mirto::apps
