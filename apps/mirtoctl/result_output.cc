#include "result_output.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <variant>

#include "exit_status.h"

namespace mirto::ctl {
namespace {

using nlohmann::ordered_json;

std::string Dump(const ordered_json& value) {
  // Texts come from the register through the library as UTF-8; a byte that is not would still
  // give a line of valid JSON.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json FieldValue(const AnswerField& field) {
  if (const auto* number = std::get_if<std::int64_t>(&field)) return *number;
  if (const auto* text = std::get_if<std::string>(&field)) return *text;
  return nullptr;  // an optional number the register left empty
}

}  // namespace

std::string HexCode(std::uint8_t code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[code >> 4], kDigits[code & 0x0F]};
}

std::string ReasonOf(const CommandResult& result) {
  if (!result.reason.empty()) return result.reason;
  if (result.ok() && result.error_code.value_or(0) != 0) {
    return "the register answered with error code 0x" + HexCode(*result.error_code);
  }
  if (!result.ok()) return "the exchange failed";
  return {};
}

std::string TextResult(const CommandResult& result, TextEncoding encoding) {
  std::string line = std::to_string(static_cast<int>(result.result)) + ",";
  if (result.ok()) line += FromUtf8(result.answer_line, encoding);
  return line;
}

std::string TextRefusal() { return "2,"; }

std::string JsonResult(const CommandResult& result, std::optional<std::uint64_t> line) {
  ordered_json out = ordered_json::object();
  if (line) out["line"] = *line;
  out["code"] = HexCode(result.code);
  out["result"] = static_cast<int>(result.result);
  out["ok"] = StatusOf(result) == ExitStatus::kOk;
  if (result.error_code) out["error_code"] = *result.error_code;
  ordered_json fields = ordered_json::array();
  for (const AnswerField& field : result.fields) fields.push_back(FieldValue(field));
  out["fields"] = std::move(fields);
  if (StatusOf(result) != ExitStatus::kOk) out["reason"] = ReasonOf(result);
  out["ms"] = std::round(result.ms * 1000.0) / 1000.0;
  return Dump(out);
}

std::string JsonRefusal(const Refusal& refusal, std::optional<std::uint64_t> line) {
  ordered_json out = ordered_json::object();
  if (line) out["line"] = *line;
  out["code"] = refusal.code ? ordered_json(HexCode(*refusal.code)) : ordered_json(nullptr);
  out["result"] = 2;
  out["ok"] = false;
  if (refusal.field > 0) out["field"] = refusal.field;
  out["fields"] = ordered_json::array();
  out["reason"] = refusal.message;
  out["ms"] = 0;
  return Dump(out);
}

}  // namespace mirto::ctl
