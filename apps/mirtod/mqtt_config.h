// The [mqtt] section of mirtod's configuration: which broker to join and as which site. Pure:
// the password file is named here and read when the client starts, never kept in the file itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirto::daemon {

// 3.1.1 is what every broker speaks (the NATS and RabbitMQ clusters only that); 5 lets the
// broker forget a removed till's session after session_expiry_s.
enum class MqttProtocol { kV311, kV5 };

struct MqttConfig {
  std::string url;             // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
  std::string site;            // the topic level after "mirto/": [A-Za-z0-9_-], 1..64
  std::string client_id;       // empty: "mirtod-" + site; stable, so the broker keeps the session
  std::string ca_file;         // mqtts: the broker's CA certificates (PEM); empty: the system's
  std::string cert_file;       // mqtts: a client certificate (PEM), with key_file
  std::string key_file;
  std::string username;
  std::string password_file;   // first line is the password; must not be readable by others
  int keepalive_s = 30;
  int inbox_limit = 10'000;    // commands per device held for their turn, then refused
  MqttProtocol protocol = MqttProtocol::kV311;
  int session_expiry_s = 604'800;  // protocol 5: the broker drops the session this long after the till left
  friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

struct BrokerAddress {
  bool tls = false;
  std::string host;
  int port = 0;
};

// "mqtt://host:1883", "mqtts://[::1]:8883"; the port defaults to 1883 and 8883. Nothing when
// malformed: another scheme, a user or password in the URL, a path, a bad port.
[[nodiscard]] std::optional<BrokerAddress> ParseBrokerUrl(std::string_view url);

[[nodiscard]] bool ValidSiteName(std::string_view site);

}  // namespace mirto::daemon
