/*
 * Shapes worker status and journal rows into the ordered JSON that the doors hand out. The Service
 * methods fetch, and DeviceJson and EntryJson do the shaping, so a journal row has the same form
 * whether it was found by key, by id or in a list; only the lookups of a single entry carry the
 * trace. The service's mutex covers the reads of the worker list and the in-flight map.
 */
#include "service_views.h"

#include "masking.h"
#include "result_json.h"
#include "service.h"
#include "stored_trace.h"

namespace mirto::daemon {

// The mask keeps the low eight bits: 0x1F and 0x11F both give "1F".
std::string HexCode(int code) { return apps::HexCode(static_cast<std::uint8_t>(code & 0xFF)); }

// A missing speed code or last exchange stays in the object as null, while `error_code` and
// `reason` are left out when there is nothing to tell, so a reader must test for those two keys.
nlohmann::ordered_json DeviceJson(const DeviceStatus& status) {
  nlohmann::ordered_json device = {
      {"name", status.config.name},
      {"path", status.config.path},
      {"speed_code", status.config.speed_code ? nlohmann::ordered_json(*status.config.speed_code) : nlohmann::ordered_json(nullptr)},
      {"state", status.state},
      {"queue_length", status.queue_length},
  };
  if (status.last) {
    nlohmann::ordered_json last = {{"at_ms", status.last->at_ms},
                           {"code", HexCode(status.last->code)},
                           {"result", status.last->result},
                           {"ok", status.last->ok}};
    if (status.last->error_code) last["error_code"] = *status.last->error_code;
    if (!status.last->reason.empty()) last["reason"] = status.last->reason;
    device["last_exchange"] = std::move(last);
  } else {
    device["last_exchange"] = nullptr;
  }
  return device;
}


nlohmann::ordered_json Service::Devices() const {
  // The pointers are copied under the lock and asked for their status after it, so a slow Status()
  // does not hold up whoever needs `mutex_`. The shared ownership keeps a worker alive here even
  // if it is retired meanwhile.
  std::vector<std::shared_ptr<Worker>> workers;
  {
    const std::lock_guard lock(mutex_);
    workers = workers_;
  }
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& worker : workers) devices.push_back(DeviceJson(worker->Status()));
  return {{"devices", std::move(devices)}};
}


nlohmann::ordered_json EntryJson(const Entry& entry, bool with_trace) {
  nlohmann::ordered_json json = {
      {"id", entry.id},
      {"key", entry.key.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(entry.key)},
      {"device", entry.device},
      {"code", HexCode(entry.code)},
      {"line", entry.line},
      {"state", entry.state},
      {"created_ms", entry.created_ms},
  };
  if (entry.state == "unknown") json["status"] = kUnknownStatus;
  if (!entry.recorded) json["recorded"] = false;
  // Zero stands for not completed yet, so the key is left out rather than shown as a time.
  if (entry.completed_ms != 0) json["completed_ms"] = entry.completed_ms;
  // With exceptions off, text that is not JSON, the empty text included, parses to a discarded
  // value and is served as null instead of throwing.
  const nlohmann::ordered_json result = nlohmann::ordered_json::parse(entry.result, nullptr, false);
  json["result"] = result.is_discarded() ? nlohmann::ordered_json(nullptr) : result;
  if (with_trace) {
    json["trace"] = StoredTrace(entry.trace);
  }
  return json;
}

std::optional<nlohmann::ordered_json> Service::Command(const std::string& key) {
  {
    const std::lock_guard lock(mutex_);
    // The lock stays held across the journal lookup because `it` is read again below; an erase in
    // between would leave it dangling.
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) {
      // Sending already when the journal has it; else still in the queue.
      if (auto entry = journal_.FindKey(key)) return EntryJson(*entry, true);
      // No journal row exists yet, so the answer is built from the in-flight record, its line
      // passed through HiddenLine first.
      return nlohmann::ordered_json{{"key", key},
                            {"device", it->second->device},
                            {"code", HexCode(it->second->code)},
                            {"line", HiddenLine(it->second->line)},
                            {"state", "queued"}};
    }
  }
  if (auto entry = journal_.FindKey(key)) return EntryJson(*entry, true);
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> Service::JournalEntry(std::int64_t id) {
  if (auto entry = journal_.FindId(id)) return EntryJson(*entry, true);
  return std::nullopt;
}

nlohmann::ordered_json Service::JournalPage(std::int64_t since, int limit) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Entry& entry : journal_.List(since, limit)) entries.push_back(EntryJson(entry, false));
  return {{"entries", std::move(entries)}, {"last_id", journal_.LastId()}};
}

nlohmann::ordered_json Service::JournalSearch(JournalQuery query) {
  // The page size asked for, kept before the query's own limit is raised. With 50, the journal is
  // asked for 51: if 51 come, the last is dropped and `next_before` is the id of the 50th; if 50
  // or fewer come, it stays null.
  const int limit = query.limit;
  if (query.before) ++query.limit;  // one more tells whether an older page follows
  std::vector<Entry> found = journal_.Page(query);
  nlohmann::ordered_json next_before = nullptr;
  if (query.before && found.size() > static_cast<std::size_t>(limit)) {
    found.resize(static_cast<std::size_t>(limit));
    next_before = found.back().id;
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Entry& entry : found) entries.push_back(EntryJson(entry, false));
  nlohmann::ordered_json page = {{"entries", std::move(entries)}, {"last_id", journal_.LastId()}};
  // Only a search going back has this key, so null there means the oldest page, and a missing key
  // means another kind of search.
  if (query.before) page["next_before"] = next_before;
  return page;
}

}  // namespace mirto::daemon
