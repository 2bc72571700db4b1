#include "result_output.h"

#include <nlohmann/json.hpp>

namespace mirto::ctl {
namespace {

using nlohmann::ordered_json;

std::string Dump(const ordered_json& value) {
  // Texts come from the register through the library as UTF-8; a byte that is not would still
  // give a line of valid JSON.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string TextResult(const CommandResult& result, TextEncoding encoding) {
  std::string line = std::to_string(static_cast<int>(result.result)) + ",";
  if (result.ok()) line += FromUtf8(result.answer_line, encoding);
  return line;
}

std::string TextRefusal() { return "2,"; }

std::string JsonResult(const CommandResult& result, std::optional<std::uint64_t> line) {
  return Dump(apps::ResultJson(result, line));
}

std::string JsonRefusal(const Refusal& refusal, std::optional<std::uint64_t> line) {
  return Dump(apps::RefusalJson(refusal, line));
}

}  // namespace mirto::ctl
