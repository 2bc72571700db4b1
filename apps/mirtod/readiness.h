// What GET /api/v1/ready answers, as a load balancer or a till's start script asks it: 200 when
// every check passes, 503 while one fails; /api/v1/health only says the process answers. The
// devices are one check (every configured device up); each further check is a ReadinessProbe
// handed to Api::AddReadinessCheck, asked at every request.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mirto::daemon {

struct ReadinessCheck {
  std::string name;     // "devices", "journal", ...
  bool ok = true;
  std::string detail;   // what a person reads: what is wrong, or what was found good
};
using ReadinessProbe = std::function<ReadinessCheck()>;

struct DeviceReadiness {
  std::string name;
  std::string state;    // as GET /api/v1/devices says it
  bool up = false;      // it answers (DeviceStatus::up)
};

// The devices' check: every one up ("2 of 2 devices up"; "lost: till"). No device is no fault.
[[nodiscard]] ReadinessCheck DevicesCheck(const std::vector<DeviceReadiness>& devices);

// {"status": "ready"|"not ready", "checks": [...], "devices": [...]}, and its status, 200 or 503.
struct ReadinessAnswer {
  int status = 200;
  nlohmann::ordered_json body;
};
[[nodiscard]] ReadinessAnswer Readiness(const std::vector<ReadinessCheck>& checks,
                                        const std::vector<DeviceReadiness>& devices);

}  // namespace mirto::daemon
