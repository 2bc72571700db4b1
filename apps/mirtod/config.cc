/*
 * Reads the daemon's settings from TOML text or from a --device option, and checks the finished
 * Config. LoadConfig hands a file's text to ParseConfig, which goes table by table through a
 * TableReader: unknown keys are refused first, then each value is read over the default already in
 * the Config. The first fault ends the reading and is returned with its place in the file.
 * CheckConfig is a separate step on the whole Config, for the rules that join several settings,
 * and has to run after all sources have been put together.
 */
#include "config.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

namespace mirto::daemon {
namespace {

// The refusal in ParseConfig spells this number out in its words, so the two change together.
constexpr int kMaxDevices = 64;

std::string Where(const std::string& file, const toml::source_region& at) {
  return file + ":" + std::to_string(at.begin.line);
}

// Gives messages of the form "mirtod.toml:7: service.listen: must be a string", with the line on
// which the node stands.
ConfigError Fault(const std::string& file, const toml::node& node, std::string_view key, std::string_view what) {
  return {Where(file, node.source()) + ": " + std::string(key) + ": " + std::string(what)};
}

// Reads one table's keys into setters; any key not named is a fault (a typo must not pass).
class TableReader {
 public:
  // The table and the file name are held by reference, so both must outlive the reader; the prefix
  // is a copy, which lets ReadDevice pass a temporary.
  TableReader(const toml::table& table, std::string prefix, const std::string& file)
      : table_(table), prefix_(std::move(prefix)), file_(file) {}

  std::optional<ConfigError> Unknown(std::initializer_list<std::string_view> known) const {
    for (const auto& [key, node] : table_) {
      bool found = false;
      for (const std::string_view k : known) found = found || key.str() == k;
      if (!found) return Fault(file_, node, Name(key.str()), "unknown key");
    }
    return std::nullopt;
  }

  // An absent key is no fault and leaves `into` as it was, which is how defaults survive. The
  // other readers below do the same, so a caller that needs the key must check for it afterwards.
  std::optional<ConfigError> Text(std::string_view key, std::string& into, bool non_empty = false) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    const auto value = node->value<std::string>();
    if (!node->is_string() || !value) return Fault(file_, *node, Name(key), "must be a string");
    if (non_empty && value->empty()) return Fault(file_, *node, Name(key), "must not be empty");
    if (value->find('\0') != std::string::npos) return Fault(file_, *node, Name(key), "must not hold a NUL");
    into = *value;
    return std::nullopt;
  }

  std::optional<ConfigError> Integer(std::string_view key, int& into, long low, long high) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    // A float is refused even when it is whole: 5.0 is no integer in TOML. After this check the
    // value below is present.
    if (!node->is_integer()) return Fault(file_, *node, Name(key), "must be an integer");
    const std::int64_t value = *node->value<std::int64_t>();
    // Compared in 64 bits, before the cast: 4294967297 would otherwise narrow to 1 and pass. The
    // bounds a caller gives must themselves fit an int.
    if (value < low || value > high) {
      return Fault(file_, *node, Name(key), "must be " + std::to_string(low) + ".." + std::to_string(high));
    }
    into = static_cast<int>(value);
    return std::nullopt;
  }

  std::optional<ConfigError> Boolean(std::string_view key, bool& into) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_boolean()) return Fault(file_, *node, Name(key), "must be true or false");
    into = *node->value<bool>();
    return std::nullopt;
  }

  std::optional<ConfigError> Texts(std::string_view key, std::vector<std::string>& into) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    const toml::array* array = node->as_array();
    if (array == nullptr) return Fault(file_, *node, Name(key), "must be an array of strings");
    // The configured list replaces the default one and does not add to it; an empty array
    // therefore gives an empty list.
    into.clear();
    for (const toml::node& item : *array) {
      const auto value = item.value<std::string>();
      if (!item.is_string() || !value || value->empty()) {
        return Fault(file_, item, Name(key), "must be an array of non-empty strings");
      }
      into.push_back(*value);
    }
    return std::nullopt;
  }

  std::string Name(std::string_view key) const { return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key); }
  const toml::table& table() const { return table_; }

 private:
  const toml::table& table_;
  std::string prefix_;
  const std::string& file_;
};

// Returns the fault from the calling function, whose return type must be constructible from a
// ConfigError: here an optional or a variant. The reads after it are not reached.
#define MIRTOD_TRY(expr)                        \
  if (auto fault_ = (expr)) return *fault_;

std::variant<DeviceConfig, ConfigError> ReadDevice(const toml::table& table, const std::string& file, std::size_t index) {
  const TableReader reader(table, "device[" + std::to_string(index) + "]", file);
  MIRTOD_TRY(reader.Unknown({"name", "path", "speed", "timeout_ticks"}));
  DeviceConfig device;
  MIRTOD_TRY(reader.Text("name", device.name, true));
  MIRTOD_TRY(reader.Text("path", device.path, true));
  // The key's presence decides whether speed_code is set at all; without it the field keeps what
  // DeviceConfig gives it, and the local 0 is not stored.
  if (table.get("speed") != nullptr) {
    int speed = 0;
    MIRTOD_TRY(reader.Integer("speed", speed, kFirstSpeedCode, kLastSpeedCode));
    device.speed_code = speed;
  }
  MIRTOD_TRY(reader.Integer("timeout_ticks", device.timeout_ticks, 0, kMaxTimeoutTicks));
  // A missing key has no node of its own to point at, so its message gives the line of the table.
  const auto at = Where(file, table.source());
  // Text has refused an empty value already, so an empty name here means that the key is absent.
  if (device.name.empty()) return ConfigError{at + ": " + reader.Name("name") + ": missing"};
  if (!ValidDeviceName(device.name)) {
    return Fault(file, *table.get("name"), reader.Name("name"), "letters, digits, '-' and '_' only, at most 32");
  }
  if (device.path.empty()) return ConfigError{at + ": " + reader.Name("path") + ": missing"};
  return device;
}

}  // namespace

// The ranges are spelled out in ASCII, so the locale has no say and accented letters are refused.
// The limit of 32 is repeated in the messages of both callers.
bool ValidDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::variant<Config, ConfigError> ParseConfig(std::string_view text, const std::string& file) {
  toml::table root;
  try {
    // A syntax error is thrown by toml++ and becomes a ConfigError here, with the line the parser
    // stopped at, so callers see one kind of failure.
    root = toml::parse(text, file);
  } catch (const toml::parse_error& error) {
    return ConfigError{file + ":" + std::to_string(error.source().begin.line) + ": " + std::string(error.description())};
  }
  Config config;
  const TableReader top(root, "", file);
  MIRTOD_TRY(top.Unknown({"service", "journal", "device", "mqtt"}));
  if (const toml::node* node = root.get("service")) {
    const toml::table* table = node->as_table();
    if (table == nullptr) return Fault(file, *node, "service", "must be a table");
    const TableReader service(*table, "service", file);
    MIRTOD_TRY(service.Unknown({"listen", "unix_socket", "state_dir", "allow_remote", "tls_cert", "tls_key", "hosts",
                                "cors_origins", "console_dir", "queue_limit", "queue_timeout_ms", "max_connections",
                                "max_connections_per_client", "idle_timeout_s", "request_timeout_s"}));
    MIRTOD_TRY(service.Text("listen", config.listen, true));
    // Checked here only when the file gives the key, so that the fault can name its line;
    // CheckConfig parses the address again, whatever its source.
    if (const toml::node* listen = table->get("listen"); listen && !ParseListen(config.listen)) {
      return Fault(file, *listen, "service.listen", "must be ADDRESS:PORT");
    }
    // Read without non_empty: an empty string is accepted here, unlike for "listen".
    MIRTOD_TRY(service.Text("unix_socket", config.unix_socket));
    MIRTOD_TRY(service.Text("state_dir", config.state_dir));
    MIRTOD_TRY(service.Boolean("allow_remote", config.allow_remote));
    MIRTOD_TRY(service.Text("tls_cert", config.tls_cert));
    MIRTOD_TRY(service.Text("tls_key", config.tls_key));
    MIRTOD_TRY(service.Texts("hosts", config.hosts));
    MIRTOD_TRY(service.Texts("cors_origins", config.cors_origins));
    MIRTOD_TRY(service.Text("console_dir", config.console_dir));
    MIRTOD_TRY(service.Integer("queue_limit", config.queue_limit, 1, 100'000));
    MIRTOD_TRY(service.Integer("queue_timeout_ms", config.queue_timeout_ms, 1, 3'600'000));
    MIRTOD_TRY(service.Integer("max_connections", config.max_connections, 1, 1'000'000));
    MIRTOD_TRY(service.Integer("max_connections_per_client", config.max_connections_per_client, 1, 1'000'000));
    MIRTOD_TRY(service.Integer("idle_timeout_s", config.idle_timeout_s, 1, 3600));
    MIRTOD_TRY(service.Integer("request_timeout_s", config.request_timeout_s, 1, 3600));
  }
  if (const toml::node* node = root.get("journal")) {
    const toml::table* table = node->as_table();
    if (table == nullptr) return Fault(file, *node, "journal", "must be a table");
    const TableReader journal(*table, "journal", file);
    MIRTOD_TRY(journal.Unknown({"retention_days", "retention_rows", "trace"}));
    MIRTOD_TRY(journal.Integer("retention_days", config.retention_days, 0, 100'000));
    MIRTOD_TRY(journal.Integer("retention_rows", config.retention_rows, 0, 1'000'000'000));
    MIRTOD_TRY(journal.Boolean("trace", config.trace));
  }
  if (const toml::node* node = root.get("mqtt")) {
    const toml::table* table = node->as_table();
    if (table == nullptr) return Fault(file, *node, "mqtt", "must be a table");
    // Looked for before the unknown keys, because "password" is not among the known ones and would
    // otherwise get the plain "unknown key" message instead of the pointer to password_file.
    if (const toml::node* password = table->get("password")) {
      return Fault(file, *password, "mqtt.password", "not in the configuration: name a file in password_file");
    }
    const TableReader mqtt(*table, "mqtt", file);
    MIRTOD_TRY(mqtt.Unknown({"url", "site", "client_id", "ca_file", "cert_file", "key_file", "username",
                             "password_file", "keepalive_s", "inbox_limit", "protocol", "session_expiry_s"}));
    // Filled apart from the Config and moved in at the end, so config.mqtt is set only once every
    // check of this table has passed.
    MqttConfig broker;
    MIRTOD_TRY(mqtt.Text("url", broker.url, true));
    MIRTOD_TRY(mqtt.Text("site", broker.site, true));
    MIRTOD_TRY(mqtt.Text("client_id", broker.client_id));
    MIRTOD_TRY(mqtt.Text("ca_file", broker.ca_file));
    MIRTOD_TRY(mqtt.Text("cert_file", broker.cert_file));
    MIRTOD_TRY(mqtt.Text("key_file", broker.key_file));
    MIRTOD_TRY(mqtt.Text("username", broker.username));
    MIRTOD_TRY(mqtt.Text("password_file", broker.password_file));
    MIRTOD_TRY(mqtt.Integer("keepalive_s", broker.keepalive_s, 5, 3600));
    MIRTOD_TRY(mqtt.Integer("inbox_limit", broker.inbox_limit, 1, 1'000'000));
    // Stands for an absent key. "3.1.1" leaves broker.protocol at its default, and any text but
    // the two known ones is refused.
    std::string protocol = "3.1.1";
    MIRTOD_TRY(mqtt.Text("protocol", protocol));
    if (protocol == "5") {
      broker.protocol = MqttProtocol::kV5;
    } else if (protocol != "3.1.1") {
      return Fault(file, *table->get("protocol"), "mqtt.protocol", "must be \"3.1.1\" or \"5\"");
    }
    // Up to the largest interval MQTT 5 carries short of "never expires" (0xFFFFFFFF).
    MIRTOD_TRY(mqtt.Integer("session_expiry_s", broker.session_expiry_s, 1, 2'147'483'647));
    // Needs the protocol read above, but not its place in the file: the keys may stand in any
    // order. The test is for the key's presence, so the default expiry does no harm under 3.1.1.
    if (table->get("session_expiry_s") != nullptr && broker.protocol != MqttProtocol::kV5) {
      return Fault(file, *table->get("session_expiry_s"), "mqtt.session_expiry_s", "needs protocol = \"5\"");
    }
    const auto at = Where(file, table->source());
    if (broker.url.empty()) return ConfigError{at + ": mqtt.url: missing"};
    const auto address = ParseBrokerUrl(broker.url);
    if (!address) return Fault(file, *table->get("url"), "mqtt.url", "must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    if (broker.site.empty()) return ConfigError{at + ": mqtt.site: missing"};
    if (!ValidSiteName(broker.site)) {
      return Fault(file, *table->get("site"), "mqtt.site", "letters, digits, '-' and '_' only, at most 64");
    }
    // An absent client_id passes, but one given as empty is refused, since Text let it through.
    // The length counts bytes, so 128 accented letters in UTF-8 are too many.
    if (const toml::node* id = table->get("client_id"); id && (broker.client_id.empty() || broker.client_id.size() > 128)) {
      return Fault(file, *id, "mqtt.client_id", "1..128 characters");
    }
    if (!address->tls && (!broker.ca_file.empty() || !broker.cert_file.empty() || !broker.key_file.empty())) {
      return Fault(file, *table->get("url"), "mqtt.url", "TLS files need an mqtts:// url");
    }
    // True when exactly one of the two is empty: a certificate without its key, or a key without
    // its certificate.
    if (broker.cert_file.empty() != broker.key_file.empty()) {
      return ConfigError{at + ": mqtt.cert_file, mqtt.key_file: give both or neither"};
    }
    config.mqtt = std::move(broker);
  }
  if (const toml::node* node = root.get("device")) {
    const toml::array* array = node->as_array();
    if (array == nullptr || !array->is_array_of_tables()) return Fault(file, *node, "device", "must be [[device]] tables");
    if (array->size() > kMaxDevices) return Fault(file, *node, "device", "at most 64 devices");
    std::size_t index = 0;
    for (const toml::node& item : *array) {
      // Counted up before the call, so the first [[device]] is "device[1]" in messages.
      auto device = ReadDevice(*item.as_table(), file, ++index);
      if (auto* fault = std::get_if<ConfigError>(&device)) return *fault;
      // Compares with the devices accepted so far, so the fault points at the later of two equal
      // names. With at most 64 devices the repeated walk is short.
      for (const DeviceConfig& other : config.devices) {
        if (other.name == std::get<DeviceConfig>(device).name) {
          return Fault(file, *item.as_table()->get("name"), "device[" + std::to_string(index) + "].name",
                       "\"" + other.name + "\" is named twice");
        }
      }
      config.devices.push_back(std::get<DeviceConfig>(std::move(device)));
    }
  }
  return config;
}

std::variant<Config, ConfigError> LoadConfig(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return ConfigError{file + ": cannot be read"};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return ConfigError{file + ": cannot be read"};
  return ParseConfig(text.str(), file);
}

// Takes "till=/dev/ttyUSB0:3" apart at the first '=' and the last ':', into the name "till", the
// path "/dev/ttyUSB0" and the speed code 3. It sees one device at a time, so equal names are left
// to CheckConfig.
std::variant<DeviceConfig, ConfigError> ParseDeviceOption(std::string_view option) {
  const auto wrong = [&](std::string_view what) {
    return ConfigError{"--device " + std::string(option) + ": " + std::string(what)};
  };
  const auto equals = option.find('=');
  if (equals == std::string_view::npos) return wrong("must be NAME=PATH or NAME=PATH:SPEED");
  DeviceConfig device;
  device.name = std::string(option.substr(0, equals));
  if (!ValidDeviceName(device.name)) return wrong("the name takes letters, digits, '-' and '_' only, at most 32");
  std::string_view rest = option.substr(equals + 1);
  // What follows the last colon is always read as a speed. A path that holds a colon needs a speed
  // behind it: "a=/dev/x:y:3" gives the path "/dev/x:y", while "a=/dev/x:y" is refused.
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view speed = rest.substr(colon + 1);
    int value = -1;
    const auto [end, error] = std::from_chars(speed.data(), speed.data() + speed.size(), value);
    // from_chars stops at the first character that is no digit, so the end must be reached too:
    // "3x" is refused, and so is the empty text after a trailing colon.
    if (error != std::errc() || end != speed.data() + speed.size() || value < kFirstSpeedCode || value > kLastSpeedCode) {
      return wrong("the speed code must be " + std::to_string(kFirstSpeedCode) + ".." + std::to_string(kLastSpeedCode));
    }
    device.speed_code = value;
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return wrong("the path is empty");
  if (rest.find('\0') != std::string_view::npos) return wrong("the path holds a NUL");
  device.path = std::string(rest);
  return device;
}

// Takes numeric addresses, not names: "localhost:8080" gives nullopt. The last colon parts host
// and port, so "[::1]:8080" gives the host "::1", without its brackets, and port 8080.
std::optional<ListenAddress> ParseListen(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The range is checked before the cast to unsigned short, where 65536 would become 0. Port 0
  // itself passes, and a minus sign is refused because the value is unsigned.
  if (error != std::errc() || end != port.data() + port.size() || port.empty() || value > 65535) return std::nullopt;
  if (host.starts_with('[')) {
    // Three characters is the least that leaves something between the brackets; "[]" is refused
    // here.
    if (!host.ends_with(']') || host.size() < 3) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return std::nullopt;
  } else {
    // An IPv6 address without brackets ends here and is refused as IPv4, since its port could not
    // be told from its last group.
    in_addr v4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return std::nullopt;
  }
  return ListenAddress{std::string(host), static_cast<unsigned short>(value)};
}

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1";
}

// Returns the first rule broken, or nullopt when the settings agree with each other. It changes
// nothing in the Config.
std::optional<ConfigError> CheckConfig(const Config& config) {
  // No device is a configuration too: the one installed with the package, before the shop names its
  // register. The service then serves its health and console, and says that none is configured.
  for (std::size_t i = 0; i < config.devices.size(); ++i) {
    // Starts behind i, so each pair is compared once and no device with itself.
    for (std::size_t j = i + 1; j < config.devices.size(); ++j) {
      if (config.devices[i].name == config.devices[j].name) {
        return ConfigError{"device \"" + config.devices[i].name + "\" is named twice"};
      }
    }
  }
  const auto listen = ParseListen(config.listen);
  if (!listen) return ConfigError{"listen address \"" + config.listen + "\": must be ADDRESS:PORT"};
  // Beyond loopback two things are asked for: the explicit consent of allow_remote, then TLS.
  // Consent alone does not permit plain HTTP there.
  if (!IsLoopback(listen->host)) {
    if (!config.allow_remote) {
      return ConfigError{"listening on " + config.listen + " (not loopback) needs allow_remote (--allow-remote)"};
    }
    if (config.tls_cert.empty() || config.tls_key.empty()) {
      return ConfigError{"listening on " + config.listen + " (not loopback) needs tls_cert and tls_key"};
    }
  }
  // Holds on loopback as well, where TLS is optional but half a pair is still refused.
  if (config.tls_cert.empty() != config.tls_key.empty()) return ConfigError{"tls_cert and tls_key go together"};
  return std::nullopt;
}

}  // namespace mirto::daemon
