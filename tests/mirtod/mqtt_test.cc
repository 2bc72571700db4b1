// The broker front's pure parts and its store: broker URLs, the [mqtt] section, the topic layout,
// which messages are run and which refused, and what the inbox and outbox keep across a restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.h"
#include "mqtt_message.h"
#include "mqtt_store.h"
#include "support/temp_dir.h"

namespace mirto::daemon {
namespace {

TEST(MqttTest, BrokerUrls) {
  struct Case {
    const char* url;
    bool good;
    bool tls;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"mqtt://broker.example", true, false, "broker.example", 1883},
      {"mqtt://broker.example/", true, false, "broker.example", 1883},
      {"mqtts://broker.example", true, true, "broker.example", 8883},
      {"mqtt://127.0.0.1:1884", true, false, "127.0.0.1", 1884},
      {"mqtts://[::1]:8884", true, true, "::1", 8884},
      {"mqtts://[::1]", true, true, "::1", 8883},
      {"mqtt://user:secret@broker.example", false, false, "", 0},   // the password belongs in a file
      {"http://broker.example", false, false, "", 0},
      {"mqtt://", false, false, "", 0},
      {"mqtt://broker.example:", false, false, "", 0},
      {"mqtt://broker.example:0", false, false, "", 0},
      {"mqtt://broker.example:65536", false, false, "", 0},
      {"mqtt://broker.example:18x3", false, false, "", 0},
      {"mqtt://broker.example/topic", false, false, "", 0},
      {"mqtt://bro ker", false, false, "", 0},
      {"mqtts://[::1", false, false, "", 0},
      {"mqtts://[::1]x", false, false, "", 0},
  };
  for (const Case& c : cases) {
    const auto address = ParseBrokerUrl(c.url);
    ASSERT_EQ(address.has_value(), c.good) << c.url;
    if (!c.good) continue;
    EXPECT_EQ(address->tls, c.tls) << c.url;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
  }
}

TEST(MqttTest, TheSectionInTheConfiguration) {
  const std::string devices = "[[device]]\nname = \"a\"\npath = \"/dev/ttyS0\"\nspeed = 1\n";
  auto parsed = ParseConfig(R"([mqtt]
url = "mqtts://broker.example"
site = "shop-7"
client_id = "till-7"
ca_file = "/etc/mirto/ca.pem"
cert_file = "/etc/mirto/till.pem"
key_file = "/etc/mirto/till.key"
username = "shop-7"
password_file = "/etc/mirto/mqtt.pass"
keepalive_s = 20
inbox_limit = 50
protocol = "5"
session_expiry_s = 3600
)" + devices,
                            "m.toml");
  ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<ConfigError>(parsed).message;
  const auto& mqtt = std::get<Config>(parsed).mqtt;
  ASSERT_TRUE(mqtt.has_value());
  EXPECT_EQ(mqtt->url, "mqtts://broker.example");
  EXPECT_EQ(mqtt->site, "shop-7");
  EXPECT_EQ(mqtt->client_id, "till-7");
  EXPECT_EQ(mqtt->ca_file, "/etc/mirto/ca.pem");
  EXPECT_EQ(mqtt->cert_file, "/etc/mirto/till.pem");
  EXPECT_EQ(mqtt->key_file, "/etc/mirto/till.key");
  EXPECT_EQ(mqtt->username, "shop-7");
  EXPECT_EQ(mqtt->password_file, "/etc/mirto/mqtt.pass");
  EXPECT_EQ(mqtt->keepalive_s, 20);
  EXPECT_EQ(mqtt->inbox_limit, 50);
  EXPECT_EQ(mqtt->protocol, MqttProtocol::kV5);
  EXPECT_EQ(mqtt->session_expiry_s, 3600);
  EXPECT_FALSE(std::get<Config>(ParseConfig(devices, "m.toml")).mqtt.has_value());
  const auto plain = std::get<Config>(ParseConfig("[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\n" + devices, "m.toml")).mqtt;
  EXPECT_EQ(plain->protocol, MqttProtocol::kV311) << "3.1.1 unless asked: the clusters speak only that";
  EXPECT_EQ(plain->session_expiry_s, 604'800);

  const struct {
    const char* section;
    const char* message;
  } faults[] = {
      {"[mqtt]\nsite = \"s\"\n", "m.toml:1: mqtt.url: missing"},
      {"[mqtt]\nurl = \"mqtt://b\"\n", "m.toml:1: mqtt.site: missing"},
      {"[mqtt]\nurl = \"ftp://b\"\nsite = \"s\"\n", "m.toml:2: mqtt.url: must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"a/b\"\n", "m.toml:3: mqtt.site: letters, digits, '-' and '_' only, at most 64"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"#\"\n", "m.toml:3: mqtt.site: letters, digits, '-' and '_' only, at most 64"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\npassword = \"hunter2\"\n",
       "m.toml:4: mqtt.password: not in the configuration: name a file in password_file"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\nca_file = \"/ca.pem\"\n", "m.toml:2: mqtt.url: TLS files need an mqtts:// url"},
      {"[mqtt]\nurl = \"mqtts://b\"\nsite = \"s\"\ncert_file = \"/c.pem\"\n",
       "m.toml:1: mqtt.cert_file, mqtt.key_file: give both or neither"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\nkeepalive_s = 1\n", "m.toml:4: mqtt.keepalive_s: must be 5..3600"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\nclient_id = \"\"\n", "m.toml:4: mqtt.client_id: 1..128 characters"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\nqos = 2\n", "m.toml:4: mqtt.qos: unknown key"},
      {"mqtt = 1\n", "m.toml:1: mqtt: must be a table"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\nprotocol = \"5.0\"\n",
       "m.toml:4: mqtt.protocol: must be \"3.1.1\" or \"5\""},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\nprotocol = 5\n", "m.toml:4: mqtt.protocol: must be a string"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\nprotocol = \"5\"\nsession_expiry_s = 0\n",
       "m.toml:5: mqtt.session_expiry_s: must be 1..2147483647"},
      {"[mqtt]\nurl = \"mqtt://b\"\nsite = \"s\"\nsession_expiry_s = 60\n",
       "m.toml:4: mqtt.session_expiry_s: needs protocol = \"5\""},
  };
  for (const auto& fault : faults) {
    auto bad = ParseConfig(std::string(fault.section) + devices, "m.toml");
    ASSERT_TRUE(std::holds_alternative<ConfigError>(bad)) << fault.section;
    EXPECT_EQ(std::get<ConfigError>(bad).message, fault.message) << fault.section;
  }
}

TEST(MqttTest, TopicLayout) {
  EXPECT_EQ(CommandFilter("shop-7"), "mirto/shop-7/+/cmd");
  EXPECT_EQ(ResultTopic("shop-7", "front"), "mirto/shop-7/front/result");
  EXPECT_EQ(DeviceStateTopic("shop-7", "front"), "mirto/shop-7/front/state");
  EXPECT_EQ(SiteStateTopic("shop-7"), "mirto/shop-7/state");
  const struct {
    const char* topic;
    std::optional<std::string> device;
  } cases[] = {
      {"mirto/shop-7/front/cmd", "front"},
      {"mirto/shop-7/front/result", std::nullopt},
      {"mirto/shop-8/front/cmd", std::nullopt},
      {"mirto/shop-7/cmd", std::nullopt},
      {"mirto/shop-7//cmd", std::nullopt},
      {"mirto/shop-7/a/b/cmd", std::nullopt},
      {"mirto/shop-77/front/cmd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandTopicDevice("shop-7", c.topic), c.device) << c.topic;
}

TEST(MqttTest, WhichMessagesRun) {
  const std::string topic = "mirto/s/front/cmd";
  const std::string good = R"({"code": "11", "fields": [30], "key": "k-1"})";
  const auto accepted = ReadCommandMessage("s", topic, good, false);
  ASSERT_TRUE(std::holds_alternative<CommandMessage>(accepted));
  EXPECT_EQ(std::get<CommandMessage>(accepted).device, "front");
  EXPECT_EQ(std::get<CommandMessage>(accepted).key, "k-1");
  EXPECT_EQ(std::get<CommandMessage>(accepted).body, good);

  const std::string head = R"({"code": "11", "key": "k", "line": ")";
  const std::string at_bound = head + std::string(kMaxCommandPayload - head.size() - 2, '1') + "\"}";
  ASSERT_EQ(at_bound.size(), kMaxCommandPayload);
  EXPECT_TRUE(std::holds_alternative<CommandMessage>(ReadCommandMessage("s", topic, at_bound, false)));

  const struct {
    const char* what;
    std::string topic;
    std::string payload;
    bool retained;
    int status;
    const char* error;
    const char* key;
  } refused[] = {
      {"not JSON", topic, "{code: 11", false, 400, "bad request", ""},
      {"empty", topic, "", false, 400, "bad request", ""},
      {"no key", topic, R"({"code": "11"})", false, 400, "bad request", ""},
      {"bad key", topic, R"({"code": "11", "key": "a b"})", false, 400, "bad request", ""},
      {"unknown member", topic, R"({"code": "11", "key": "k", "x": 1})", false, 400, "bad request", ""},
      {"one byte too many", topic, at_bound + " ", false, 413, "too large", ""},
      {"retained", topic, good, true, 400, "retained", "k-1"},
      {"device name unfit", "mirto/s/a.b/cmd", good, false, 404, "unknown device", "k-1"},
      {"not a command topic", "mirto/s/front/result", good, false, 400, "bad topic", ""},
  };
  for (const auto& r : refused) {
    const auto read = ReadCommandMessage("s", r.topic, r.payload, r.retained);
    ASSERT_TRUE(std::holds_alternative<Refusal>(read)) << r.what;
    const Refusal& refusal = std::get<Refusal>(read);
    EXPECT_EQ(refusal.status, r.status) << r.what;
    EXPECT_EQ(refusal.error, r.error) << r.what;
    EXPECT_EQ(refusal.key, r.key) << r.what;
    const auto payload = nlohmann::json::parse(RefusalPayload(refusal));
    EXPECT_EQ(payload["status"], r.status) << r.what;
    EXPECT_EQ(payload["error"], r.error) << r.what;
    EXPECT_EQ(payload["key"], *r.key ? nlohmann::json(r.key) : nlohmann::json(nullptr)) << r.what;
    EXPECT_FALSE(payload["detail"].get<std::string>().empty()) << r.what;
  }
}

TEST(MqttTest, ResultPayloadKeepsTheAnswerAndAddsTheKey) {
  const auto ok = nlohmann::json::parse(ResultPayload(nlohmann::ordered_json{{"code", "11"}, {"ok", true}, {"id", 4}}, "k"));
  EXPECT_EQ(ok, nlohmann::json({{"code", "11"}, {"ok", true}, {"id", 4}, {"key", "k"}}));
  const auto error = nlohmann::json::parse(ResultPayload(Refused{Fault::kKeyInUse, "d"}, "k"));
  EXPECT_EQ(error, nlohmann::json({{"error", "key in use"}, {"detail", "d"}, {"key", "k"}, {"status", 409}}));
  // A register's text that is not UTF-8 must not break the payload.
  const auto text = nlohmann::json::parse(ResultPayload(nlohmann::ordered_json{{"fields", {std::string("\xC0\xFF", 2)}}}, "k"));
  EXPECT_EQ(text["fields"][0], "\xEF\xBF\xBD\xEF\xBF\xBD");
}

std::unique_ptr<MqttStore> OpenStore(const testing::TempDir& dir) {
  auto opened = MqttStore::Open((dir / "journal.sqlite3").string());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<MqttStore>>(opened)) << std::get<std::string>(opened);
  return std::get<std::unique_ptr<MqttStore>>(std::move(opened));
}

TEST(MqttTest, StoreKeepsEachCommandInTheInboxOrItsResultInTheOutbox) {
  const testing::TempDir dir;
  std::int64_t first = 0;
  {
    auto store = OpenStore(dir);
    StoreBatch received;
    received.received = {{0, "a", "k-1", "{1}"}, {0, "a", "k-2", "{2}"}, {0, "b", "k-3", "{3}"}};
    ASSERT_FALSE(store->Apply(received));
    first = received.received[0].seq;
    EXPECT_LT(first, received.received[1].seq);
    // k-1 answered, and a refused message answered without an inbox row.
    StoreBatch answered;
    answered.answered = {{first, {0, "a", "result 1"}}, {0, {0, "b", "refused"}}};
    ASSERT_FALSE(store->Apply(answered));
    StoreBatch acked;
    acked.acknowledged = {answered.answered[1].result.seq};
    ASSERT_FALSE(store->Apply(acked));
  }  // closed as a kill would leave it
  auto store = OpenStore(dir);
  const auto inbox = store->Inbox();
  ASSERT_EQ(inbox.size(), 2U);
  EXPECT_EQ(inbox[0].key, "k-2");
  EXPECT_EQ(inbox[0].body, "{2}");
  EXPECT_EQ(inbox[1].device, "b");
  const auto outbox = store->Outbox();
  ASSERT_EQ(outbox.size(), 1U);
  EXPECT_EQ(outbox[0].device, "a");
  EXPECT_EQ(outbox[0].payload, "result 1");

  // One batch takes a command in, answers another and drops an acknowledged result at once.
  StoreBatch half;
  half.received = {{0, "a", "k-4", "{4}"}};
  half.answered = {{inbox[0].seq, {0, "a", "result 2"}}};
  half.acknowledged = {outbox[0].seq};
  ASSERT_FALSE(store->Apply(half));
  EXPECT_EQ(store->Inbox().size(), 2U);   // k-2 out, k-4 in
  EXPECT_EQ(store->Outbox().size(), 1U);  // result 1 out, result 2 in
  EXPECT_EQ(store->Outbox()[0].payload, "result 2");
}

}  // namespace
}  // namespace mirto::daemon
