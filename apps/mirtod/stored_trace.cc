/*
 * Parses a stored trace and rewrites each entry of its array into the current shape. Entries
 * already in that shape keep their values, so old and new rows take the same path.
 */
#include "stored_trace.h"

#include <cstdint>

#include "result_json.h"

namespace mirto::daemon {
namespace {

// The keys of a trace entry in their order (trace_json.h).
constexpr const char* kKeys[] = {"record", "kind", "direction", "bytes", "code", "error_code", "check_ok", "text"};

nlohmann::ordered_json Upgraded(nlohmann::ordered_json entry) {
  if (!entry.is_object()) return entry;
  const bool event = entry.value("kind", "") == "event";
  if (const auto direction = entry.find("direction"); direction != entry.end() && direction->is_string()) {
    const std::string was = direction->get<std::string>();
    if (was == "to register") *direction = "to_register";
    if (was == "from register") *direction = "from_register";
  }
  // Only a number is converted, 252 to "FC"; a code that is already text is left as it is.
  if (const auto code = entry.find("code"); code != entry.end() && code->is_number_unsigned()) {
    *code = apps::HexCode(static_cast<std::uint8_t>(code->get<unsigned>() & 0xFF));
  }
  // An event is its line; a block or a byte says itself in its bytes.
  if (event) {
    entry.erase("direction");
    entry.erase("bytes");
  } else {
    entry.erase("text");
  }
  // An ordered_json keeps the order of insertion, so the entry is rebuilt by walking kKeys. A key
  // not listed there is dropped, so a new trace field must be added to the list to be served.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  for (const char* key : kKeys) {
    if (const auto it = entry.find(key); it != entry.end()) ordered[key] = std::move(*it);
  }
  return ordered;
}

}  // namespace

nlohmann::ordered_json StoredTrace(std::string_view text) {
  nlohmann::ordered_json trace = nlohmann::ordered_json::parse(text, nullptr, false);
  // Unreadable text gives null; valid JSON that is not an array is returned unchanged.
  if (trace.is_discarded()) return nullptr;
  if (trace.is_array()) {
    for (nlohmann::ordered_json& entry : trace) entry = Upgraded(std::move(entry));
  }
  return trace;
}

}  // namespace mirto::daemon
