/*
 * Holds the one table that gives each Fault its status and name, and builds from it the JSON of a
 * refusal. RowOf indexes the table by the enum's value without a search, which is why its order
 * and length are checked at compile time. FaultName, FaultStatus and RefusalJson all read through
 * it, so the doors cannot disagree.
 */
#include "outcome.h"

#include "journal.h"

namespace mirto::daemon {
namespace {

// One row per fault: the name a client reads and the HTTP status (over MQTT, the payload's
// "status"), in the enum's order.
struct FaultRow {
  Fault fault;
  int status;
  std::string_view name;
};
inline constexpr FaultRow kFaults[] = {
    {Fault::kBadRequest, 400, "bad request"},
    {Fault::kUnknownDevice, 404, "unknown device"},
    {Fault::kKeyInUse, 409, "key in use"},
    {Fault::kQueueFull, 503, "queue full"},
    {Fault::kQueueTimeout, 504, "queue timeout"},
    {Fault::kStopping, 503, "stopping"},
    {Fault::kNotFound, 503, "not found"},
    {Fault::kJournalLost, 503, "journal lost"},
    {Fault::kJournalFailed, 500, "not sent"},
    {Fault::kJournalDamaged, 500, "journal damaged"},
    {Fault::kMayHaveExecuted, 409, kUnknownStatus},
    {Fault::kExpired, 410, "expired, not sent"},
    {Fault::kBatchTooLarge, 413, "batch too large"},
    {Fault::kSkipped, 424, "skipped"},
};

constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < std::size(kFaults); ++i) {
    if (static_cast<std::size_t>(kFaults[i].fault) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder(), "one row per Fault, in the enum's order");
// InEnumOrder sees only the rows that exist, so a table cut short would pass it; the count catches
// that. It relies on kSkipped being the last Fault.
static_assert(std::size(kFaults) == static_cast<std::size_t>(Fault::kSkipped) + 1, "a row for every Fault");

const FaultRow& RowOf(Fault fault) { return kFaults[static_cast<std::size_t>(fault)]; }

}  // namespace

std::string_view FaultName(Fault fault) { return RowOf(fault).name; }

int FaultStatus(Fault fault) { return RowOf(fault).status; }

// A missing "ok", or one that is not a boolean, counts as failure: {"ok": 1} is no success.
bool Succeeded(const Outcome& outcome) {
  const auto* view = std::get_if<nlohmann::ordered_json>(&outcome);
  if (view == nullptr || !view->is_object()) return false;
  const auto ok = view->find("ok");
  return ok != view->end() && ok->is_boolean() && ok->get<bool>();
}

nlohmann::ordered_json RefusalJson(const Refused& refused) {
  nlohmann::ordered_json json = refused.input ? apps::RefusalJson(*refused.input) : nlohmann::ordered_json::object();
  json["error"] = FaultName(refused.fault);
  json["detail"] = refused.detail;
  // Written last, so a name in `about` that is already there overrides its value.
  if (refused.about.is_object()) {
    for (const auto& [name, value] : refused.about.items()) json[name] = value;
  }
  return json;
}

}  // namespace mirto::daemon
