// mirtod's reading of a broker message on any bytes: the first byte picks the retain flag and
// whether the topic is the site's command topic or a byte string of its own; the rest is the
// payload. Properties:
// - it never crashes and never throws;
// - an accepted command has a good key, a device name fit for a topic, and the payload itself;
// - a refusal's payload is JSON with "error", "detail", "status" and the key it names (or null),
//   and a refused payload over the size bound was never parsed (no key in its refusal).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "command_body.h"
#include "config.h"
#include "mqtt_message.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirto::daemon;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool retained = (mode & 1) != 0;
  std::string topic = "mirto/shop/till/cmd";
  if ((mode & 2) != 0) {
    // A topic of the input's own: up to the first NUL, the payload after it.
    const auto end = rest.find('\0');
    topic = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const auto read = ReadCommandMessage("shop", topic, rest, retained);
  if (const auto* command = std::get_if<CommandMessage>(&read)) {
    MIRTO_FUZZ_CHECK(!KeyFault(command->key));
    MIRTO_FUZZ_CHECK(ValidDeviceName(command->device));
    MIRTO_FUZZ_CHECK(command->body == rest);
    MIRTO_FUZZ_CHECK(!retained);
    MIRTO_FUZZ_CHECK(CommandTopicDevice("shop", topic) == command->device);
    return 0;
  }
  const Refusal& refusal = std::get<Refusal>(read);
  const nlohmann::json payload = nlohmann::json::parse(RefusalPayload(refusal), nullptr, false);
  MIRTO_FUZZ_CHECK(payload.is_object());
  MIRTO_FUZZ_CHECK(payload.contains("error") && payload.contains("detail") && payload.contains("status"));
  MIRTO_FUZZ_CHECK(payload["status"] == refusal.status && refusal.status >= 400 && refusal.status < 600);
  MIRTO_FUZZ_CHECK(refusal.key.empty() ? payload["key"].is_null() : payload["key"] == refusal.key);
  if (rest.size() > kMaxCommandPayload) MIRTO_FUZZ_CHECK(refusal.key.empty());
  return 0;
}
