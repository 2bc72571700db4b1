// What mirtod's core answers a request with: a JSON view (a command's result, a device after a
// search) or a refusal of a named kind. The core never picks an HTTP status or an error text;
// each door maps a Fault once: the HTTP door (api.cc) to a status and a body, the broker door
// (mqtt_message.cc) to a result payload, both through the one table in outcome.cc. Nobody tells
// outcomes apart by their words.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <optional>
#include <variant>
#include <vector>

#include "result_json.h"

namespace mirto::daemon {

enum class Fault : std::uint8_t {
  kBadRequest,       // the request, or one of its fields, is wrong: nothing was sent
  kUnknownDevice,    // no device has that name
  kKeyInUse,         // the key belongs to another command, or the journal has it already
  kQueueFull,        // the device has as many commands waiting as it takes: try again later
  kQueueTimeout,     // the command waited too long for its device: not sent
  kStopping,         // the service stops: not sent
  kNotFound,         // no register answered on the device's path at any speed code: not sent
  kJournalLost,      // the journal's file is gone or replaced: no command is taken any more
  kJournalFailed,    // the journal could not record the command before it went out: not sent
  kJournalDamaged,   // the journal's stored result of a key cannot be read
  kMayHaveExecuted,  // the key's command may have reached the register: it is never sent again
  kExpired,          // the command's deadline passed before its turn: not sent
  kBatchTooLarge,    // a batch of more commands than it may hold: none was sent
  kSkipped,          // a command of a batch that stops at its first failure, after that failure: not sent
};

struct Refused {
  Fault fault = Fault::kBadRequest;
  std::string detail;               // names the field, device or key, and the reason
  // kBadRequest for the command's input: the refusal object (result 2, the field at fault), as
  // mirtoctl prints it.
  std::optional<apps::InputRefusal> input = std::nullopt;
  int retry_after_s = 0;            // > 0: the client may try again after this many seconds
  // What else the answer says about the key's command (key, id, state, replay), in this order.
  nlohmann::ordered_json about = nlohmann::ordered_json::object();
};

using Outcome = std::variant<nlohmann::ordered_json, Refused>;
using Reply = std::function<void(Outcome)>;
// A batch's outcomes, one per command, in its order.
using BatchReply = std::function<void(std::vector<Outcome>)>;

// Whether a command's outcome is a success: a result that is ok (a replay of one included).
[[nodiscard]] bool Succeeded(const Outcome& outcome);

// The name a client reads as "error" (e.g. "key in use").
[[nodiscard]] std::string_view FaultName(Fault fault);
// The HTTP status, and the "status" an MQTT result payload carries beside an error.
[[nodiscard]] int FaultStatus(Fault fault);
// The refusal as both doors show it: the refusal object when it is the input's, then "error",
// "detail" and `about`.
[[nodiscard]] nlohmann::ordered_json RefusalJson(const Refused& refused);

}  // namespace mirto::daemon
