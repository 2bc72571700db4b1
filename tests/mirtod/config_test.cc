// The configuration: the shipped example parses, every key lands where it belongs, and the
// checks that need the whole configuration.
#include "config.h"

#include <gtest/gtest.h>

namespace mirto::daemon {
namespace {

TEST(ConfigTest, TheShippedExampleParses) {
  // The macro is a string literal joined to the path at compile time, so the test does not depend
  // on the directory it is run from.
  auto parsed = LoadConfig(MIRTO_SOURCE_DIR "/apps/mirtod/mirtod.toml.example");
  ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<ConfigError>(parsed).message;
  const Config& config = std::get<Config>(parsed);
  ASSERT_EQ(config.devices.size(), 1U);
  EXPECT_EQ(config.devices[0].name, "front");
  EXPECT_EQ(config.devices[0].speed_code, 2);
  // CheckConfig returns a fault or nothing; false here means the configuration passed.
  EXPECT_FALSE(CheckConfig(config));
}

TEST(ConfigTest, EveryKeyLands) {
  auto parsed = ParseConfig(R"(
[service]
listen = "127.0.0.1:9000"
unix_socket = "/run/m.sock"
state_dir = "/s"
hosts = ["till.example"]
cors_origins = ["http://a.example"]
console_dir = "/c"
queue_limit = 5
queue_timeout_ms = 700
max_connections = 100
max_connections_per_client = 10
idle_timeout_s = 4
request_timeout_s = 3
[journal]
retention_days = 7
retention_rows = 99
trace = false
[[device]]
name = "a"
path = "/dev/ttyS0"
timeout_ticks = 9
)",
                            "t.toml");
  ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<ConfigError>(parsed).message;
  const Config& c = std::get<Config>(parsed);
  EXPECT_EQ(c.listen, "127.0.0.1:9000");
  EXPECT_EQ(c.unix_socket, "/run/m.sock");
  EXPECT_EQ(c.hosts, std::vector<std::string>{"till.example"});
  EXPECT_EQ(c.cors_origins, std::vector<std::string>{"http://a.example"});
  EXPECT_EQ(c.queue_limit, 5);
  EXPECT_EQ(c.queue_timeout_ms, 700);
  EXPECT_EQ(c.max_connections_per_client, 10);
  EXPECT_EQ(c.retention_days, 7);
  EXPECT_EQ(c.retention_rows, 99);
  EXPECT_FALSE(c.trace);
  ASSERT_EQ(c.devices.size(), 1U);
  // The device table gives no speed, and the field stays unset instead of taking a number.
  EXPECT_FALSE(c.devices[0].speed_code);
  EXPECT_EQ(c.devices[0].timeout_ticks, 9);
}

// One Config is changed step by step, each step curing the fault just reported so that the next
// can show. The order of the statements therefore matters.
TEST(ConfigTest, WholeConfigurationChecks) {
  Config config;
  EXPECT_FALSE(CheckConfig(config)) << "no device: it starts and says so";
  config.devices.push_back({"a", "/dev/x", 1, 3});
  EXPECT_FALSE(CheckConfig(config));
  // An address that is not loopback needs two things, asked for in turn: allow_remote, then a
  // certificate.
  config.listen = "10.0.0.1:80";
  EXPECT_NE(CheckConfig(config)->message.find("allow_remote"), std::string::npos);
  config.allow_remote = true;
  EXPECT_NE(CheckConfig(config)->message.find("tls_cert"), std::string::npos);
  config.tls_cert = "c";
  config.tls_key = "k";
  EXPECT_FALSE(CheckConfig(config));
  // Loopback can do without TLS, yet a key without its certificate is still refused.
  config.listen = "[::1]:80";
  config.tls_cert.clear();
  EXPECT_NE(CheckConfig(config)->message.find("go together"), std::string::npos);
  config.devices.push_back({"a", "/dev/y", 1, 3});
  // Clearing the key as well ends the TLS fault, leaving the repeated name "a" as the one
  // reported; the differing paths do not excuse it.
  config.tls_key.clear();
  EXPECT_NE(CheckConfig(config)->message.find("named twice"), std::string::npos);
}

TEST(ConfigTest, ListenAddressesAndDeviceOptions) {
  // Port 0 is accepted, and the brackets around an IPv6 address are not part of the host.
  EXPECT_EQ(ParseListen("127.0.0.1:0")->port, 0);
  EXPECT_EQ(ParseListen("[::1]:8421")->host, "::1");
  // In order: a name instead of an address, no port, a port one above 65535, no host, an unclosed
  // bracket, and a port that is not a number.
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:65536", ":80", "[::1:80", "1.2.3.4:x"}) {
    EXPECT_FALSE(ParseListen(bad)) << bad;
  }
  EXPECT_TRUE(IsLoopback("127.5.5.5"));
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  // The path has a colon of its own, so the speed is what follows the last one: "usb-x:if00:6"
  // splits into "usb-x:if00" and 6.
  auto device = ParseDeviceOption("front=/dev/serial/by-id/usb-x:if00:6");
  ASSERT_TRUE(std::holds_alternative<DeviceConfig>(device));
  EXPECT_EQ(std::get<DeviceConfig>(device).path, "/dev/serial/by-id/usb-x:if00");
  EXPECT_EQ(std::get<DeviceConfig>(device).speed_code, 6);
}

}  // namespace
}  // namespace mirto::daemon
