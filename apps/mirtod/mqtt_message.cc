/*
 * Turns topics and payloads into checked commands, and outcomes into the JSON sent back.
 * ReadCommandMessage takes the device from the topic through CommandTopicDevice, has the body
 * parsed and yields either a CommandMessage for the service or a Refusal. ResultPayload writes
 * what the service answered, RefusalPayload what was refused here, both through Dump and both with
 * the key a client matches answers by. No state is shared between calls. Each topic starts with
 * kRoot and the site, so the filter subscribed to and the topics taken apart must change together.
 */
#include "mqtt_message.h"

#include <charconv>

#include "command_body.h"
#include "config.h"
#include "mqtt_config.h"
#include "service.h"

namespace mirto::daemon {
namespace {

constexpr std::string_view kRoot = "mirto/";

// Texts from a register may hold bytes that are not UTF-8; they must not break the payload.
std::string Dump(const nlohmann::ordered_json& json) {
  // Compact output on one line; with the default strict handler an invalid byte would throw here
  // instead of being replaced.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// The site becomes one topic level, so '/', '+' and '#' must stay out: they would add a level or a
// wildcard. 64 characters pass, 65 do not.
bool ValidSiteName(std::string_view site) {
  if (site.empty() || site.size() > 64) return false;
  for (const char c : site) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<BrokerAddress> ParseBrokerUrl(std::string_view url) {
  BrokerAddress address;
  if (url.starts_with("mqtt://")) {
    url.remove_prefix(7);
    address.port = 1883;
  } else if (url.starts_with("mqtts://")) {
    url.remove_prefix(8);
    address.tls = true;
    address.port = 8883;
  } else {
    return std::nullopt;
  }
  // Only one slash is dropped: "broker//" still holds one and is refused below.
  if (url.ends_with('/')) url.remove_suffix(1);
  // A user or password belongs in their own keys; a path or query means nothing to a broker.
  if (url.empty() || url.find_first_of("@/?#") != std::string_view::npos) return std::nullopt;
  std::string_view port;
  // An IPv6 address needs its brackets, since its own colons would be read as the port's:
  // "[::1]:1884" gives "::1" and 1884. The bound of 2 refuses "[]".
  if (url.front() == '[') {
    const auto close = url.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    address.host = std::string(url.substr(1, close - 1));
    const std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const auto colon = url.find(':');
    address.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = url.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (address.host.empty()) return std::nullopt;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as control characters.
  for (const char c : address.host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  if (!port.empty()) {
    int value = 0;
    // Parsing stops at the first character that is no digit, so "1883x" yields 1883 without an
    // error; comparing the end refuses it.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
    address.port = value;
  }
  return address;
}

std::string CommandFilter(const std::string& site) { return std::string(kRoot) + site + "/+/cmd"; }

std::string ResultTopic(const std::string& site, std::string_view device) {
  return std::string(kRoot) + site + "/" + std::string(device) + "/result";
}

std::string DeviceStateTopic(const std::string& site, std::string_view device) {
  return std::string(kRoot) + site + "/" + std::string(device) + "/state";
}

std::string SiteStateTopic(const std::string& site) { return std::string(kRoot) + site + "/state"; }

// For site "shop", "mirto/shop/till/cmd" gives "till". "mirto/shop//cmd" leaves an empty name and
// "mirto/shop/a/b/cmd" a slash in it, so both give nothing.
std::optional<std::string> CommandTopicDevice(const std::string& site, std::string_view topic) {
  const std::string prefix = std::string(kRoot) + site + "/";
  if (!topic.starts_with(prefix)) return std::nullopt;
  topic.remove_prefix(prefix.size());
  if (!topic.ends_with("/cmd")) return std::nullopt;
  topic.remove_suffix(4);
  if (topic.empty() || topic.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(topic);
}

std::variant<CommandMessage, Refusal> ReadCommandMessage(const std::string& site, std::string_view topic,
                                                         std::string_view payload, bool retained) {
  const auto device = CommandTopicDevice(site, topic);
  if (!device) return Refusal{400, "bad topic", "commands go to " + CommandFilter(site), {}, {}};
  if (payload.size() > kMaxCommandPayload) {
    return Refusal{413, "too large",
                   "the payload has " + std::to_string(payload.size()) + " bytes; a command takes at most 64 KiB", {}, {}};
  }
  auto parsed = ParseCommandRequest(payload);
  // The same fault table as over HTTP supplies status and name. No key could be read from such a
  // body, so the refusal carries none.
  if (const auto* fault = std::get_if<BodyError>(&parsed)) {
    const Refused refused = BodyRefusal(*fault);
    return Refusal{FaultStatus(refused.fault), std::string(FaultName(refused.fault)), refused.detail, {},
                   refused.input};
  }
  std::string key;
  // The key is read before the retain flag and the device are checked, so that those refusals can
  // name it. A batch must hold at least one command for front(); when its first entry is not a
  // CommandBody, the key stays empty.
  if (auto* body = std::get_if<CommandBody>(&parsed)) {
    if (body->key.empty()) {
      return Refusal{400, "bad request", "\"key\" is missing: a command from the broker needs an idempotency key", {},
                     {}};
    }
    key = body->key;
  } else if (const auto* first = std::get_if<CommandBody>(&std::get<CommandBatch>(parsed).commands.front())) {
    key = first->key;
  }
  if (retained) {
    return Refusal{400, "retained",
                   "a retained command is not run (the broker would deliver it again at every subscription); "
                   "publish commands without the retain flag",
                   key, {}};
  }
  if (!ValidDeviceName(*device)) {
    return Refusal{404, "unknown device", "no device is named \"" + *device + "\"", key, {}};
  }
  // The moves come last because they empty `parsed`; the key was copied out of it before.
  CommandRequest command = std::holds_alternative<CommandBody>(parsed)
                               ? CommandRequest(std::get<CommandBody>(std::move(parsed)))
                               : CommandRequest(std::get<CommandBatch>(std::move(parsed)));
  return CommandMessage{*device, std::string(payload), std::move(key), std::move(command)};
}

namespace {

// No key is written as null, so the field is present in every payload.
nlohmann::ordered_json KeyJson(const std::string& key) {
  return key.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(key);
}

}  // namespace

std::string ResultPayload(const Outcome& outcome, const std::string& key) {
  if (const auto* refused = std::get_if<Refused>(&outcome)) {
    nlohmann::ordered_json payload = RefusalJson(*refused);
    // Assigning a name that `about` already brought in replaces its value and keeps its place.
    payload["key"] = KeyJson(key);
    payload["status"] = FaultStatus(refused->fault);
    return Dump(payload);
  }
  nlohmann::ordered_json payload = std::get<nlohmann::ordered_json>(outcome);
  // A view that is no object cannot take named fields, and an array or a string would throw below.
  if (!payload.is_object()) payload = nlohmann::ordered_json::object();
  payload["key"] = KeyJson(key);
  return Dump(payload);
}

std::string RefusalPayload(const Refusal& refusal) {
  nlohmann::ordered_json payload = refusal.input ? apps::RefusalJson(*refusal.input) : nlohmann::ordered_json::object();
  payload["error"] = refusal.error;
  payload["detail"] = refusal.detail;
  payload["key"] = KeyJson(refusal.key);
  payload["status"] = refusal.status;
  return Dump(payload);
}

}  // namespace mirto::daemon
