#include "stored_trace.h"

#include <cstdint>

#include "result_json.h"

namespace mirto::daemon {
namespace {

void Upgrade(nlohmann::ordered_json& entry) {
  if (!entry.is_object()) return;
  const bool event = entry.value("kind", "") == "event";
  if (const auto direction = entry.find("direction"); direction != entry.end() && direction->is_string()) {
    const std::string& was = direction->get_ref<const std::string&>();
    if (event) {
      entry.erase(direction);
    } else if (was == "to register") {
      *direction = "to_register";
    } else if (was == "from register") {
      *direction = "from_register";
    }
  }
  if (const auto code = entry.find("code"); code != entry.end() && code->is_number_unsigned()) {
    *code = apps::HexCode(static_cast<std::uint8_t>(code->get<unsigned>() & 0xFF));
  }
  // The log's own line belongs to events; a block or byte says itself in its bytes.
  if (!event) entry.erase("text");
  if (event) entry.erase("bytes");
}

}  // namespace

nlohmann::ordered_json StoredTrace(std::string_view text) {
  nlohmann::ordered_json trace = nlohmann::ordered_json::parse(text, nullptr, false);
  if (trace.is_discarded()) return nullptr;
  if (trace.is_array()) {
    for (nlohmann::ordered_json& entry : trace) Upgrade(entry);
  }
  return trace;
}

}  // namespace mirto::daemon
