/*
 * Computes the readiness answer from values handed in, asking no device itself. DevicesCheck
 * condenses the device states into one check, and Readiness combines the checks into a status and
 * a body. Only the checks decide the status; the device list is there to be read, so a device that
 * is down counts only through a check in `checks`.
 */
#include "readiness.h"

#include <algorithm>
#include <map>

namespace mirto::daemon {

ReadinessCheck DevicesCheck(const std::vector<DeviceReadiness>& devices) {
  const auto up = static_cast<std::size_t>(
      std::count_if(devices.begin(), devices.end(), [](const DeviceReadiness& d) { return d.up; }));
  // With no devices 0 equals 0, so the check passes and only the detail differs.
  ReadinessCheck check{"devices", up == devices.size(), ""};
  if (devices.empty()) {
    check.detail = "no device is configured";
    return check;
  }
  check.detail = std::to_string(up) + " of " + std::to_string(devices.size()) + " devices up";
  // The ones down, by their state: "lost: till, office; not found: back-room".
  std::map<std::string, std::string> down;
  for (const DeviceReadiness& d : devices) {
    if (d.up) continue;
    // The first device of a state creates an empty string, so commas fall only between names. The
    // map sorts the states; names keep the order of `devices`.
    std::string& names = down[d.state];
    if (!names.empty()) names += ", ";
    names += d.name;
  }
  for (const auto& [state, names] : down) {
    check.detail.append("; ").append(state).append(": ").append(names);
  }
  return check;
}

ReadinessAnswer Readiness(const std::vector<ReadinessCheck>& checks, const std::vector<DeviceReadiness>& devices) {
  // An empty list of checks counts as ready.
  const bool ready = std::all_of(checks.begin(), checks.end(), [](const ReadinessCheck& c) { return c.ok; });
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const ReadinessCheck& c : checks) listed.push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
  nlohmann::ordered_json states = nlohmann::ordered_json::array();
  for (const DeviceReadiness& d : devices) states.push_back({{"name", d.name}, {"state", d.state}, {"up", d.up}});
  return {ready ? 200 : 503,
          {{"status", ready ? "ready" : "not ready"}, {"checks", std::move(listed)}, {"devices", std::move(states)}}};
}

}  // namespace mirto::daemon
