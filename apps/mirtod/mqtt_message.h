// The broker's side of mirtod, without the network: the topic layout, what makes a command
// message acceptable, and the payloads the service publishes. Pure (no socket, clock or file).
//
//   mirto/SITE/DEVICE/cmd      in, QoS 1: the HTTP command body, with a required "key", or a
//                              batch (an array of them, or {"commands": [...], "stop_on_failure"})
//   mirto/SITE/DEVICE/result   out, QoS 1: the HTTP answer's JSON, with the key (or an error); a
//                              batch's: one per command, in its order
//   mirto/SITE/DEVICE/state    out, retained: "idle", "busy", "not found", "lost"
//   mirto/SITE/state           out, retained: "online"; "offline" by the last will or at stop
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "command_body.h"
#include "outcome.h"
#include "result_json.h"

namespace mirto::daemon {

// A command body is small; anything larger is refused before it is parsed, as over HTTP.
inline constexpr std::size_t kMaxCommandPayload = std::size_t{64} * 1024;

[[nodiscard]] std::string CommandFilter(const std::string& site);   // "mirto/SITE/+/cmd"
[[nodiscard]] std::string ResultTopic(const std::string& site, std::string_view device);
[[nodiscard]] std::string DeviceStateTopic(const std::string& site, std::string_view device);
[[nodiscard]] std::string SiteStateTopic(const std::string& site);

// The DEVICE level of "mirto/SITE/DEVICE/cmd"; nothing for any other topic.
[[nodiscard]] std::optional<std::string> CommandTopicDevice(const std::string& site, std::string_view topic);

struct CommandMessage {
  std::string device;
  std::string body;      // the payload as received, as the inbox keeps it across a restart
  std::string key;       // a batch's: its first command's, to know a retained copy by
  CommandRequest command;   // the payload read, for the service
};

// Why a message is not run, as the error result says it; `key` when the payload named one.
struct Refusal {
  int status = 400;
  std::string error;
  std::string detail;
  std::string key;
  // A body refused for its input: the refusal object (result 2, the field), as over HTTP.
  std::optional<apps::InputRefusal> input;
};

// Checks a message that arrived on a command topic: its size, the retain flag (a retained
// command would be delivered again at every subscription), the body's form and its key. The
// device is taken from the topic; whether it exists is the service's business.
[[nodiscard]] std::variant<CommandMessage, Refusal> ReadCommandMessage(const std::string& site, std::string_view topic,
                                                                      std::string_view payload, bool retained);

// The broker door's one map of the core's outcomes: the result payload is the answer's JSON (or
// the refusal's) with "key" and, for a refusal, the HTTP-like "status", so that a back office
// reads both the same way; the keys in their order, as over HTTP.
[[nodiscard]] std::string ResultPayload(const Outcome& outcome, const std::string& key);
[[nodiscard]] std::string RefusalPayload(const Refusal& refusal);

}  // namespace mirto::daemon
