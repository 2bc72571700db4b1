// mirtod's configuration parser on any text, and the --device option parser on the same bytes.
// Properties:
// - it never crashes and never throws;
// - a fault names the file first ("fuzz.toml:");
// - an accepted configuration has valid, distinct device names, speed codes 0..6 and paths
//   without NUL; an accepted --device likewise.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "config.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirto::daemon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseConfig(text, "fuzz.toml");
  if (const auto* fault = std::get_if<ConfigError>(&parsed)) {
    MIRTO_FUZZ_CHECK(fault->message.starts_with("fuzz.toml:"));
  } else {
    const Config& config = std::get<Config>(parsed);
    std::set<std::string> names;
    for (const DeviceConfig& device : config.devices) {
      MIRTO_FUZZ_CHECK(ValidDeviceName(device.name));
      MIRTO_FUZZ_CHECK(names.insert(device.name).second);
      MIRTO_FUZZ_CHECK(!device.path.empty() && device.path.find('\0') == std::string::npos);
      MIRTO_FUZZ_CHECK(!device.speed_code || (*device.speed_code >= 0 && *device.speed_code <= 6));
      MIRTO_FUZZ_CHECK(device.timeout_ticks >= 0 && device.timeout_ticks <= 255);
    }
  }
  const auto option = ParseDeviceOption(text);
  if (const auto* device = std::get_if<DeviceConfig>(&option)) {
    MIRTO_FUZZ_CHECK(ValidDeviceName(device->name));
    MIRTO_FUZZ_CHECK(!device->path.empty() && device->path.find('\0') == std::string::npos);
  }
  return 0;
}
