// The JSON views of the service's state, for the doors: a device and its last exchange, a journal
// entry (with its trace when asked), and the code as the requests give it. The Service's own
// views (devices, a key's command, journal pages) are made here too, in service_views.cc.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "journal.h"
#include "worker.h"

namespace mirto::daemon {

// "1F": the journal and the requests keep a command code as an int.
[[nodiscard]] std::string HexCode(int code);
[[nodiscard]] nlohmann::ordered_json DeviceJson(const DeviceStatus& status);
[[nodiscard]] nlohmann::ordered_json EntryJson(const Entry& entry, bool with_trace);

}  // namespace mirto::daemon
