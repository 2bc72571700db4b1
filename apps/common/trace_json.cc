/*
 * Writes one log entry as an ordered JSON object. An event returns early with just its text; the
 * other kinds go on to direction and bytes, then the optional values that are present.
 */
#include "trace_json.h"

#include "result_json.h"

namespace mirto::apps {

nlohmann::ordered_json TraceEntryJson(const LogEntry& entry) {
  nlohmann::ordered_json out = {{"record", entry.record}, {"kind", KindName(entry.kind)}};
  if (entry.kind == LogEntry::Kind::Event) {
    out["text"] = entry.text;
    return out;
  }
  out["direction"] = DirectionName(entry.direction);
  out["bytes"] = HexBytes(entry.bytes);
  if (entry.code) out["code"] = HexCode(*entry.code);
  if (entry.error_code) out["error_code"] = *entry.error_code;
  if (entry.check_ok) out["check_ok"] = *entry.check_ok;
  return out;
}

}  // namespace mirto::apps
