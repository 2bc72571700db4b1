#include "idempotency.h"

namespace mirto::daemon {

Outcome RepeatOutcome(const Entry& entry, const std::string& key, bool same_command) {
  if (!same_command) {
    return Refused{Fault::kKeyInUse,
                   "the key \"" + key + "\" belongs to another command (journal id " + std::to_string(entry.id) + ")"};
  }
  const nlohmann::ordered_json stored = nlohmann::ordered_json::parse(entry.result, nullptr, false);
  if (entry.state != "completed") {
    // Left "sending" by a crash, or failed after the register took it: the same for a repeat.
    const std::string why = stored.is_object() && stored.contains("reason") && stored["reason"].is_string()
                                ? "the register took this command and no answer came through (" +
                                      stored["reason"].get<std::string>() + ")"
                                : "the service stopped while it was sending this command";
    return Refused{Fault::kMayHaveExecuted,
                   why + "; it is never sent again: check the register before sending it with a new key",
                   {},
                   0,
                   {{"key", key}, {"id", entry.id}, {"state", entry.state}}};
  }
  // A damaged row must not pass for an answer: the command was sent, its result is lost.
  if (stored.is_discarded() || !stored.is_object() || (!stored.contains("result") && !stored.contains("error"))) {
    return Refused{Fault::kJournalDamaged,
                   "the journal's result of the key \"" + key + "\" (journal id " + std::to_string(entry.id) +
                       ") cannot be read; the command was sent and is never sent again: check the register before "
                       "sending it with a new key",
                   {},
                   0,
                   {{"key", key}, {"id", entry.id}}};
  }
  // The one refusal the journal keeps is a command whose deadline had passed: never sent.
  if (stored.contains("error")) {
    const nlohmann::ordered_json& detail = stored["detail"];
    // The body the journal keeps, its status in it as it always was, then the key's words.
    Refused expired{Fault::kExpired, detail.is_string() ? detail.get<std::string>() : std::string(), {}, 0,
                    {{"status", FaultStatus(Fault::kExpired)}, {"key", key}, {"id", entry.id}, {"replay", true}}};
    if (!entry.recorded) expired.about["recorded"] = false;
    return expired;
  }
  nlohmann::ordered_json replay = stored;
  replay["key"] = key;
  replay["id"] = entry.id;
  replay["replay"] = true;
  if (!entry.recorded) replay["recorded"] = false;
  return replay;
}

}  // namespace mirto::daemon
