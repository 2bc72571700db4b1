// mirtod's configuration: the registers it owns and how it serves them. Read from a TOML file
// (one [[device]] table per register, [service] and [journal] tables) and from the command line;
// a fault names the file, line and key. Pure: parsing touches no device, port or socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirto/mirto.hpp"
#include "mqtt_config.h"

namespace mirto::daemon {

struct DeviceConfig {
  std::string name;                 // [A-Za-z0-9_-], 1..32: it appears in URLs and metric labels
  std::string path;
  std::optional<int> speed_code;    // none: found by the search at start and on demand
  int timeout_ticks = kDefaultTimeoutTicks;
};

struct Config {
  std::vector<DeviceConfig> devices;
  std::string listen = "127.0.0.1:8421";
  std::string unix_socket;          // empty: none
  std::string state_dir;            // empty: $STATE_DIRECTORY or /var/lib/mirto
  bool allow_remote = false;        // binding to anything but loopback needs this and TLS
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> hosts;   // further names the Host header may carry
  std::vector<std::string> cors_origins;
  std::string console_dir;          // empty: the one built into mirtod
  int queue_limit = 64;             // waiting commands per device, then 503
  int queue_timeout_ms = 30'000;    // a command that waited longer is not sent: 504
  int max_connections = 16'384;
  int max_connections_per_client = 256;
  int idle_timeout_s = 30;          // a keep-alive connection without a request
  int request_timeout_s = 10;       // a request's head and body must arrive within this
  int retention_days = 90;          // 0: no limit
  int retention_rows = 0;           // 0: no limit
  bool trace = true;                // keep each command's decoded exchange in the journal
  std::optional<MqttConfig> mqtt;   // [mqtt]: join a message broker as one site
};

struct ConfigError {
  std::string message;  // "FILE:LINE: KEY: what is wrong"
};

// Parses a configuration text; `file` only names it in messages.
[[nodiscard]] std::variant<Config, ConfigError> ParseConfig(std::string_view text, const std::string& file);
// Reads and parses a file.
[[nodiscard]] std::variant<Config, ConfigError> LoadConfig(const std::string& file);

// One --device NAME=PATH[:SPEED] option.
[[nodiscard]] std::variant<DeviceConfig, ConfigError> ParseDeviceOption(std::string_view option);

[[nodiscard]] bool ValidDeviceName(std::string_view name);

// Checks what only the whole configuration can tell (no device, a name twice, remote without TLS).
[[nodiscard]] std::optional<ConfigError> CheckConfig(const Config& config);

// "HOST:PORT" or "[V6]:PORT" split; nothing when malformed.
struct ListenAddress {
  std::string host;
  unsigned short port = 0;
};
[[nodiscard]] std::optional<ListenAddress> ParseListen(std::string_view text);
[[nodiscard]] bool IsLoopback(const std::string& host);

}  // namespace mirto::daemon
