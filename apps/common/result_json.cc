#include "result_json.h"

#include <cmath>
#include <cstdio>

namespace mirto::apps {

namespace {

// What mirtoctl's exit status calls success: the exchange went through and the register took the
// command (error code 0).
bool Succeeded(const CommandResult& result) { return result.ok() && result.error_code.value_or(0) == 0; }

std::string Reason(const CommandResult& result) {
  if (!result.reason.empty()) return result.reason;
  if (result.ok() && result.error_code.value_or(0) != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "the register answered with error code 0x%02X", *result.error_code);
    return text;
  }
  return "the exchange failed";
}

}  // namespace

nlohmann::ordered_json ResultJson(const CommandResult& result) {
  char code[3];
  std::snprintf(code, sizeof code, "%02X", result.code);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = code;
  out["result"] = static_cast<int>(result.result);
  out["ok"] = Succeeded(result);
  if (result.error_code) out["error_code"] = *result.error_code;
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const AnswerField& field : result.fields) {
    if (const auto* number = std::get_if<std::int64_t>(&field)) {
      fields.push_back(*number);
    } else if (const auto* text = std::get_if<std::string>(&field)) {
      fields.push_back(*text);
    } else {
      fields.push_back(nullptr);  // an optional number the register left empty
    }
  }
  out["fields"] = std::move(fields);
  if (!Succeeded(result)) out["reason"] = Reason(result);
  // Milliseconds to the microsecond: enough for a person, stable in a journal.
  out["ms"] = std::round(result.ms * 1000.0) / 1000.0;
  return out;
}

}  // namespace mirto::apps
