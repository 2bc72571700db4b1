#include "mqtt_front.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "log.h"
#include "mqtt_message.h"
#include "mqtt_store.h"
#include "service.h"

namespace mirto::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// Commands of one device handed to the service at a time: one at the register and the next behind
// it, so the worker never waits; the rest wait in the inbox, so a burst from the back office
// neither fills the device's queue (which HTTP clients share) nor outwaits its queue time-out.
constexpr int kSubmitWindow = 2;
// Results handed to the library and not yet acknowledged by the broker.
constexpr std::size_t kPublishWindow = 64;
// How often the device states are looked at; a change is published at the next look.
constexpr auto kTick = std::chrono::milliseconds(250);
// A device whose queue was full is tried again after this.
constexpr auto kQueueFullPause = std::chrono::seconds(1);
constexpr unsigned kReconnectMaxS = 60;
// A subscription the broker refused (a cluster node whose stream has no leader yet) is asked
// for again after this, on the same connection.
constexpr auto kResubscribePause = std::chrono::seconds(1);
// What a SUBACK grants for a filter the broker refused.
constexpr int kSubscriptionRefused = 0x80;

// What the library's thread and the workers tell the front's thread.
struct Event {
  enum class Kind { Message, Result, Published, Subscribed, Connected, Disconnected, Stop } kind = Kind::Message;
  std::string topic;
  std::string payload;
  bool retained = false;
  int code = 0;                  // Published, Subscribed: mid; Connected/Disconnected: rc; Stop: grace, ms
  int granted = 0;               // Subscribed: the QoS granted, or kSubscriptionRefused
  std::uint64_t message_number = 0;  // Message: its place among the broker's messages
  std::int64_t inbox_seq = 0;    // Result
  std::string device;            // Result
  std::string key;               // Result
  std::vector<Outcome> outcomes;    // Result: one, or a batch's in its order
  std::vector<std::string> keys;    // Result: whose outcomes they are
  CommandRequest request;           // Result: what was asked, should it wait for room again
};

Event Signal(Event::Kind kind, int code) {
  Event event;
  event.kind = kind;
  event.code = code;
  return event;
}

// Outlives the front: a late reply from a worker finds it closed and does nothing.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Event> events;
  std::set<std::string> logged;   // the library's errors and a refused subscription since the last connection: a retry does not repeat them
  // Commands from the broker, counted as they come and as the front's thread has stored them:
  // the library acknowledges a command (PUBACK) once its message callback returns, and the broker
  // forgets it then, so the callback returns only once the command is on disk.
  std::uint64_t messages_posted = 0;
  std::uint64_t messages_stored = 0;
  bool released = false;   // the front's thread has ended: nobody stores any more
  std::condition_variable stored;

  void Post(Event event) {
    {
      const std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    wake.notify_one();
  }

  // On the library's network thread: the message, then the wait until it is stored. Its
  // acknowledgement goes out after; while the store cannot write, none does, and the broker keeps
  // the message for the next connection. False: the front's thread ended before storing it.
  bool PostMessageAndWait(Event event) {
    std::unique_lock lock(mutex);
    event.message_number = ++messages_posted;
    const std::uint64_t number = event.message_number;
    events.push_back(std::move(event));
    wake.notify_one();
    stored.wait(lock, [&] { return released || messages_stored >= number; });
    return messages_stored >= number;
  }

  void MarkStored(std::uint64_t through) {
    {
      const std::lock_guard lock(mutex);
      if (through <= messages_stored) return;
      messages_stored = through;
    }
    stored.notify_all();
  }

  void Release() {
    {
      const std::lock_guard lock(mutex);
      released = true;
    }
    stored.notify_all();
  }

  std::deque<Event> Wait(Clock::time_point until) {
    std::unique_lock lock(mutex);
    wake.wait_until(lock, until, [&] { return !events.empty(); });
    std::deque<Event> taken;
    taken.swap(events);
    return taken;
  }
};

// The error, or nothing when `password` now holds the file's first line.
std::optional<std::string> ReadPassword(const std::string& file, std::string& password) {
  const std::string where = "mqtt.password_file " + file + ": ";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return where + "cannot be read";
  if ((st.st_mode & S_IRWXO) != 0) return where + "others may read it; chmod o-rwx " + file;
  std::ifstream in(file, std::ios::binary);
  if (!in || !std::getline(in, password)) return where + "cannot be read";
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) return where + "the first line is empty";
  return std::nullopt;
}

}  // namespace

struct MqttFront::Impl {
  MqttConfig config;
  BrokerAddress broker;
  std::string client_id;
  Service& service;
  std::unique_ptr<MqttStore> store;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  mosquitto* mosq = nullptr;
  std::thread thread;
  bool loop_started = false;

  // Only the front's thread touches what follows.
  bool connected = false;
  // The command filter granted on this connection; until then the site is not announced online,
  // and a refusal is asked again at resubscribe_at.
  bool subscribed = false;
  std::optional<int> subscribe_mid;
  Clock::time_point resubscribe_at;
  bool stopping = false;
  Clock::time_point stop_deadline;
  bool offline_sent = false;
  bool offline_acked = false;
  std::optional<int> offline_mid;
  Clock::time_point offline_deadline;
  // A command in the inbox and what it says (read when it came, or when the inbox was loaded at
  // start); one that cannot be read again is answered with why.
  struct Pending {
    InboxRow row;
    std::variant<CommandBody, CommandBatch, Refused> command;
  };
  struct DeviceQueue {
    std::deque<Pending> pending;
    int submitted = 0;
    Clock::time_point paused_until;
  };
  std::map<std::string, DeviceQueue> devices;
  std::map<std::int64_t, OutboxRow> outbox;     // by seq: the order of publication
  std::set<std::int64_t> handed;                // handed to the library on this connection
  std::map<int, std::int64_t> mid_seq;
  std::map<std::string, std::string> published_state;
  StoreBatch unsaved;           // events taken in, not yet in the store
  std::vector<CommandRequest> unsaved_commands;   // what each of unsaved.received says, in its order
  bool store_failing = false;   // said once in the log, until a write goes through again
  std::uint64_t handled_messages = 0;   // the broker's messages taken from the mailbox so far

  // For /metrics, read from other threads.
  std::atomic<bool> connected_gauge{false};
  std::atomic<std::size_t> inbox_gauge{0};
  std::atomic<std::size_t> outbox_gauge{0};
  std::atomic<std::uint64_t> taken_total{0};
  std::atomic<std::uint64_t> refused_total{0};
  std::atomic<std::uint64_t> acknowledged_total{0};

  // Held while a command goes to the service, so that StopTaking() ends the handing over.
  std::mutex submit_mutex;
  bool taking = true;

  Impl(const MqttConfig& c, BrokerAddress b, Service& s) : config(c), broker(std::move(b)), service(s) {}
  ~Impl() {
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Run();
  void Handle(Event& event, StoreBatch& batch);
  void Submit();
  void Publish();
  void PublishStates(bool all);
  void OnConnected();
  void Subscribe();
  void OnSubscribed(const Event& event);
  // Whether the key is in the journal or waits in the inbox.
  bool Knows(const std::string& key, const StoreBatch& batch) const;
};

namespace {

void OnConnect(mosquitto* /*mosq*/, void* obj, int rc) {
  static_cast<Mailbox*>(obj)->Post(Signal(Event::Kind::Connected, rc));
}
void OnDisconnect(mosquitto* /*mosq*/, void* obj, int rc) {
  static_cast<Mailbox*>(obj)->Post(Signal(Event::Kind::Disconnected, rc));
}
void OnPublish(mosquitto* /*mosq*/, void* obj, int mid) {
  static_cast<Mailbox*>(obj)->Post(Signal(Event::Kind::Published, mid));
}
void OnSubscribe(mosquitto* /*mosq*/, void* obj, int mid, int qos_count, const int* granted_qos) {
  Event event = Signal(Event::Kind::Subscribed, mid);
  event.granted = qos_count > 0 && granted_qos != nullptr ? granted_qos[0] : kSubscriptionRefused;
  static_cast<Mailbox*>(obj)->Post(std::move(event));
}
void OnMessage(mosquitto* mosq, void* obj, const mosquitto_message* message) {
  Event event = Signal(Event::Kind::Message, 0);
  event.topic = message->topic != nullptr ? message->topic : "";
  event.retained = message->retain;
  if (message->payload != nullptr && message->payloadlen > 0) {
    event.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  }
  if (!static_cast<Mailbox*>(obj)->PostMessageAndWait(std::move(event))) {
    // Stopping, and nobody stored it: its acknowledgement is already queued behind this callback
    // (a DISCONNECT would follow it), so the connection is cut under the library before anything
    // more is written. The broker keeps the command for the next connection; the acknowledgements
    // of stored ones lost with it bring those again, and their keys are known.
    (void)mosquitto_disconnect(mosq);
    (void)::shutdown(mosquitto_socket(mosq), SHUT_RDWR);
  }
}

// The library's own errors (a TLS handshake that fails, say) name what no callback does.
void OnLog(mosquitto* /*mosq*/, void* obj, int level, const char* text) {
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) return;
  auto* box = static_cast<Mailbox*>(obj);
  {
    const std::lock_guard lock(box->mutex);
    if (box->logged.size() >= 16 || !box->logged.insert(text).second) return;
  }
  Log(Priority::Warning, std::string("mqtt: ") + text);
}

// MQTT 5: clean start false with a session expiry, so the broker keeps the session across a
// restart of the till but not for ever once the till is gone. The library keeps a copy of the
// properties for its own reconnections.
int Connect(mosquitto* mosq, const BrokerAddress& broker, const MqttConfig& config) {
  if (config.protocol != MqttProtocol::kV5) {
    return mosquitto_connect_async(mosq, broker.host.c_str(), broker.port, config.keepalive_s);
  }
  mosquitto_property* properties = nullptr;
  int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                        static_cast<std::uint32_t>(config.session_expiry_s));
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect_bind_v5(mosq, broker.host.c_str(), broker.port, config.keepalive_s, nullptr, properties);
  }
  mosquitto_property_free_all(&properties);
  return rc;
}

}  // namespace

std::variant<std::unique_ptr<MqttFront>, std::string> MqttFront::Create(const MqttConfig& config,
                                                                      const std::string& db_path, Service& service) {
  const auto broker = ParseBrokerUrl(config.url);
  if (!broker) return std::string("mqtt.url: must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  std::string password;
  if (!config.password_file.empty()) {
    if (auto error = ReadPassword(config.password_file, password)) return *error;
  }
  auto opened = MqttStore::Open(db_path);
  if (auto* error = std::get_if<std::string>(&opened)) return "mqtt store " + *error;

  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });

  auto impl = std::make_unique<Impl>(config, *broker, service);
  impl->store = std::get<std::unique_ptr<MqttStore>>(std::move(opened));
  impl->client_id = config.client_id.empty() ? "mirtod-" + config.site : config.client_id;
  // clean_session false: the broker keeps the subscription and the commands that arrive while
  // this client is away.
  mosquitto* mosq = mosquitto_new(impl->client_id.c_str(), false, impl->mailbox.get());
  if (mosq == nullptr) return std::string("mqtt: the client cannot be made");
  impl->mosq = mosq;
  (void)mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                             config.protocol == MqttProtocol::kV5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  (void)mosquitto_max_inflight_messages_set(mosq, kPublishWindow);
  const std::string will_topic = SiteStateTopic(config.site);
  if (mosquitto_will_set(mosq, will_topic.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) {
    return std::string("mqtt: the last will cannot be set");
  }
  if (!config.username.empty() || !password.empty()) {
    if (mosquitto_username_pw_set(mosq, config.username.empty() ? nullptr : config.username.c_str(),
                                  password.empty() ? nullptr : password.c_str()) != MOSQ_ERR_SUCCESS) {
      return std::string("mqtt.username: refused by the client library");
    }
  }
  if (broker->tls) {
    const char* ca_file = config.ca_file.empty() ? nullptr : config.ca_file.c_str();
    const char* ca_path = config.ca_file.empty() ? "/etc/ssl/certs" : nullptr;
    const int rc = mosquitto_tls_set(mosq, ca_file, ca_path, config.cert_file.empty() ? nullptr : config.cert_file.c_str(),
                                     config.key_file.empty() ? nullptr : config.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      return "mqtt TLS files (ca_file " + config.ca_file + ", cert_file " + config.cert_file + ", key_file " +
             config.key_file + "): " + mosquitto_strerror(rc);
    }
  } else if (!config.ca_file.empty() || !config.cert_file.empty()) {
    return std::string("mqtt.ca_file, cert_file: TLS files need an mqtts:// url");
  }
  // A fleet must not come back all at once after a broker restart: each till starts its
  // back-off at its own delay. The delay grows by that much at each failed attempt (not with
  // the square of the attempts, the library's "exponential"): a cluster node that is up but
  // still settling refuses a session after seconds, and two such refusals must not leave a till
  // waiting half a minute for a node that took ten seconds to settle. A broker that stays away
  // still spreads its tills up to the cap.
  std::random_device random;
  const unsigned first_delay = 1 + random() % 3;
  (void)mosquitto_reconnect_delay_set(mosq, first_delay, kReconnectMaxS, false);
  mosquitto_connect_callback_set(mosq, OnConnect);
  mosquitto_disconnect_callback_set(mosq, OnDisconnect);
  mosquitto_publish_callback_set(mosq, OnPublish);
  mosquitto_subscribe_callback_set(mosq, OnSubscribe);
  mosquitto_message_callback_set(mosq, OnMessage);
  mosquitto_log_callback_set(mosq, OnLog);

  for (InboxRow& row : impl->store->Inbox()) {
    // Read again: the inbox keeps what the broker delivered, as it came.
    auto parsed = ParseCommandRequest(row.body);
    std::variant<CommandBody, CommandBatch, Refused> command = Refused{};
    if (auto* body = std::get_if<CommandBody>(&parsed)) {
      command = std::move(*body);
    } else if (auto* many = std::get_if<CommandBatch>(&parsed)) {
      command = std::move(*many);
    } else {
      command = BodyRefusal(std::get<BodyError>(parsed));
    }
    const std::string device = row.device;
    impl->devices[device].pending.push_back(Impl::Pending{std::move(row), std::move(command)});
  }
  for (OutboxRow& row : impl->store->Outbox()) {
    const std::int64_t seq = row.seq;
    impl->outbox.emplace(seq, std::move(row));
  }
  return std::unique_ptr<MqttFront>(new MqttFront(std::move(impl)));
}

MqttFront::MqttFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttFront::~MqttFront() {
  // Normally stopped already; a thread that cannot be joined must not end the process here.
  try {
    Stop(std::chrono::milliseconds(0));
  } catch (const std::exception& error) {
    Log(Priority::Error, std::string("mqtt: stopping: ") + error.what());
  }
}

std::optional<std::string> MqttFront::Start() {
  Impl& impl = *impl_;
  std::size_t waiting = 0;
  for (const auto& [name, queue] : impl.devices) waiting += queue.pending.size();
  Log(Priority::Info, "mqtt: site \"" + impl.config.site + "\" as client \"" + impl.client_id + "\" on " +
                          (impl.broker.tls ? "mqtts://" : "mqtt://") + impl.broker.host + ":" +
                          std::to_string(impl.broker.port) + "; " + std::to_string(waiting) +
                          " command(s) in the inbox, " + std::to_string(impl.outbox.size()) +
                          " result(s) to publish");
  const int rc = Connect(impl.mosq, impl.broker, impl.config);
  if (rc != MOSQ_ERR_SUCCESS) {
    // Not fatal: the loop keeps trying; the results wait in the outbox meanwhile.
    Log(Priority::Warning, "mqtt: " + impl.broker.host + ":" + std::to_string(impl.broker.port) + ": " +
                               (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)) +
                               "; trying again");
  }
  if (const int loop = mosquitto_loop_start(impl.mosq); loop != MOSQ_ERR_SUCCESS) {
    return std::string("mqtt: the network thread cannot start: ") + mosquitto_strerror(loop);
  }
  impl.loop_started = true;
  impl.thread = std::thread([&impl] { impl.Run(); });
  return std::nullopt;
}

void MqttFront::StopTaking() {
  const std::lock_guard lock(impl_->submit_mutex);
  impl_->taking = false;
}

void MqttFront::Stop(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  StopTaking();
  if (impl.thread.joinable()) {
    impl.mailbox->Post(Signal(Event::Kind::Stop, static_cast<int>(grace.count())));
    impl.thread.join();
  }
  // A message callback still waiting for the store must end, or the library's thread is never
  // joined; it cuts the connection rather than acknowledge what nobody stored.
  impl.mailbox->Release();
  if (impl.loop_started) {
    (void)mosquitto_disconnect(impl.mosq);
    (void)mosquitto_loop_stop(impl.mosq, false);
    impl.loop_started = false;
  }
}

std::string MqttFront::MetricsText() const {
  const Impl& impl = *impl_;
  return "# HELP mirtod_mqtt_connected 1 while connected to the broker.\n# TYPE mirtod_mqtt_connected gauge\n"
         "mirtod_mqtt_connected " + std::to_string(impl.connected_gauge ? 1 : 0) +
         "\n# HELP mirtod_mqtt_inbox_length Commands from the broker not yet answered.\n"
         "# TYPE mirtod_mqtt_inbox_length gauge\nmirtod_mqtt_inbox_length " + std::to_string(impl.inbox_gauge) +
         "\n# HELP mirtod_mqtt_outbox_length Results the broker has not acknowledged yet.\n"
         "# TYPE mirtod_mqtt_outbox_length gauge\nmirtod_mqtt_outbox_length " + std::to_string(impl.outbox_gauge) +
         "\n# HELP mirtod_mqtt_commands_total Commands taken from the broker.\n"
         "# TYPE mirtod_mqtt_commands_total counter\nmirtod_mqtt_commands_total " + std::to_string(impl.taken_total) +
         "\n# HELP mirtod_mqtt_refused_total Messages answered with an error without reaching the service.\n"
         "# TYPE mirtod_mqtt_refused_total counter\nmirtod_mqtt_refused_total " + std::to_string(impl.refused_total) +
         "\n# HELP mirtod_mqtt_acknowledged_total Results the broker acknowledged.\n"
         "# TYPE mirtod_mqtt_acknowledged_total counter\nmirtod_mqtt_acknowledged_total " +
         std::to_string(impl.acknowledged_total) + "\n";
}

void MqttFront::Impl::Run() {
  Clock::time_point next_tick = Clock::now();
  for (;;) {
    std::deque<Event> events = mailbox->Wait(next_tick);
    for (Event& event : events) {
      if (event.kind == Event::Kind::Message) handled_messages = event.message_number;
      Handle(event, unsaved);
    }
    if (auto error = store->Apply(unsaved)) {
      // Nothing is acted on before it is stored: the batch waits and is tried again.
      if (!store_failing) Log(Priority::Error, "mqtt store: " + *error + "; trying again");
      store_failing = true;
    } else {
      if (store_failing) Log(Priority::Info, "mqtt store: takes writes again");
      store_failing = false;
      // Each message handled so far is stored (or answered, or not ours): the library may
      // acknowledge it.
      mailbox->MarkStored(handled_messages);
      for (std::size_t i = 0; i < unsaved.received.size(); ++i) {
        InboxRow& row = unsaved.received[i];
        const std::string device = row.device;
        Pending waiting{std::move(row), Refused{}};
        if (auto* body = std::get_if<CommandBody>(&unsaved_commands[i])) {
          waiting.command = std::move(*body);
        } else {
          waiting.command = std::get<CommandBatch>(std::move(unsaved_commands[i]));
        }
        devices[device].pending.push_back(std::move(waiting));
      }
      for (StoreBatch::Answered& answered : unsaved.answered) {
        const std::int64_t seq = answered.result.seq;
        outbox.emplace(seq, std::move(answered.result));
      }
      for (const std::int64_t seq : unsaved.acknowledged) outbox.erase(seq);
      taken_total += unsaved.received.size();
      acknowledged_total += unsaved.acknowledged.size();
      for (const StoreBatch::Answered& answered : unsaved.answered) refused_total += answered.inbox_seq == 0 ? 1 : 0;
      unsaved = StoreBatch{};
      unsaved_commands.clear();
    }
    Submit();
    Publish();
    if (connected && !subscribed && !subscribe_mid && !stopping && Clock::now() >= resubscribe_at) Subscribe();
    std::size_t waiting = 0;
    for (const auto& [name, queue] : devices) waiting += queue.pending.size() + static_cast<std::size_t>(queue.submitted);
    inbox_gauge = waiting;
    outbox_gauge = outbox.size();
    connected_gauge = connected;
    const auto now = Clock::now();
    if (now >= next_tick) {
      PublishStates(false);
      next_tick = now + kTick;
    }
    if (stopping) {
      // The results first, for as long as the grace allows; then the site is marked offline (a
      // closed connection fires no will).
      const bool drained = outbox.empty() || now >= stop_deadline;
      if (!connected && (drained || offline_sent)) break;
      if (connected && drained && !offline_sent) {
        int mid = 0;
        const std::string topic = SiteStateTopic(config.site);
        offline_sent = true;
        offline_deadline = now + std::chrono::seconds(1);
        if (mosquitto_publish(mosq, &mid, topic.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) offline_mid = mid;
      }
      if (offline_sent && (offline_acked || !offline_mid || now >= offline_deadline)) break;
      next_tick = std::min(next_tick, now + std::chrono::milliseconds(20));
    }
  }
}

void MqttFront::Impl::Handle(Event& event, StoreBatch& batch) {
  switch (event.kind) {
    case Event::Kind::Connected:
      if (event.code != 0) {
        Log(Priority::Error, std::string("mqtt: the broker refused the connection: ") +
                                 mosquitto_connack_string(event.code));
        return;
      }
      OnConnected();
      return;
    case Event::Kind::Disconnected:
      if (connected && event.code != 0) {
        Log(Priority::Warning, "mqtt: connection to the broker lost; reconnecting; " + std::to_string(outbox.size()) +
                                   " result(s) wait in the outbox");
      }
      connected = false;
      subscribed = false;
      subscribe_mid.reset();
      return;
    case Event::Kind::Subscribed:
      OnSubscribed(event);
      return;
    case Event::Kind::Published: {
      if (offline_mid && *offline_mid == event.code) {
        offline_acked = true;
        return;
      }
      const auto it = mid_seq.find(event.code);
      if (it == mid_seq.end()) return;   // a state, or a result of an earlier connection
      handed.erase(it->second);
      batch.acknowledged.push_back(it->second);
      mid_seq.erase(it);
      return;
    }
    case Event::Kind::Message: {
      // A retained command is delivered again at every subscription. A copy of one the service
      // has (in its journal or its inbox) goes the way of any repeat: its stored result, never a
      // refusal that would contradict it; a copy of one it never had is refused, not run.
      auto read = ReadCommandMessage(config.site, event.topic, event.payload, false);
      if (const auto* command = std::get_if<CommandMessage>(&read);
          command != nullptr && event.retained && !Knows(command->key, batch)) {
        read = ReadCommandMessage(config.site, event.topic, event.payload, true);
      }
      const auto device = CommandTopicDevice(config.site, event.topic);
      if (!device) return;   // not ours; the subscription lets none through
      if (auto* command = std::get_if<CommandMessage>(&read)) {
        Refusal refusal{0, {}, {}, command->key, {}};
        std::size_t waiting = 0;
        if (const auto it = devices.find(command->device); it != devices.end()) waiting = it->second.pending.size();
        for (const InboxRow& row : batch.received) waiting += row.device == command->device ? 1 : 0;
        if (!service.HasDevice(command->device)) {
          refusal = Refusal{404, "unknown device", "no device is named \"" + command->device + "\"", command->key, {}};
        } else if (waiting >= static_cast<std::size_t>(config.inbox_limit)) {
          refusal = Refusal{503, "inbox full",
                            "device \"" + command->device + "\" has " + std::to_string(waiting) +
                                " commands waiting; the command was not sent",
                            command->key, {}};
        }
        if (refusal.status == 0) {
          batch.received.push_back(InboxRow{0, command->device, command->key, std::move(command->body)});
          unsaved_commands.push_back(std::move(command->command));
          return;
        }
        read = std::move(refusal);
      }
      const Refusal& refusal = std::get<Refusal>(read);
      Log(Priority::Warning, "mqtt: " + event.topic + ": " + refusal.error + ": " + refusal.detail);
      batch.answered.push_back({0, OutboxRow{0, *device, RefusalPayload(refusal)}});
      return;
    }
    case Event::Kind::Result: {
      DeviceQueue& queue = devices[event.device];
      --queue.submitted;
      // A batch that was not queued whole goes as a single command does: again later, its keys
      // keeping the commands that ran from running twice.
      bool stopping_now = false;
      bool queue_full = false;
      for (const Outcome& outcome : event.outcomes) {
        if (const auto* refused = std::get_if<Refused>(&outcome)) {
          stopping_now = stopping_now || refused->fault == Fault::kStopping;
          queue_full = queue_full || refused->fault == Fault::kQueueFull;
        }
      }
      // Not sent because the service stops: it stays in the inbox for the next start.
      if (stopping_now) return;
      if (queue_full) {
        // Others (HTTP clients) fill the device's queue: wait for room instead of refusing.
        Pending again{InboxRow{event.inbox_seq, event.device, event.key, std::move(event.payload)}, Refused{}};
        if (auto* body = std::get_if<CommandBody>(&event.request)) {
          again.command = std::move(*body);
        } else {
          again.command = std::get<CommandBatch>(std::move(event.request));
        }
        queue.pending.push_front(std::move(again));
        queue.paused_until = Clock::now() + kQueueFullPause;
        return;
      }
      // One result per command, in order, each as a single command's.
      for (std::size_t i = 0; i < event.outcomes.size(); ++i) {
        batch.answered.push_back(
            {event.inbox_seq, OutboxRow{0, event.device, ResultPayload(event.outcomes[i], event.keys[i])}});
      }
      return;
    }
    case Event::Kind::Stop:
      stopping = true;
      stop_deadline = Clock::now() + std::chrono::milliseconds(event.code);
      return;
  }
}

bool MqttFront::Impl::Knows(const std::string& key, const StoreBatch& batch) const {
  for (const auto& [name, queue] : devices) {
    for (const Pending& waiting : queue.pending) {
      if (waiting.row.key == key) return true;
    }
  }
  for (const InboxRow& row : batch.received) {
    if (row.key == key) return true;
  }
  return service.Command(key).has_value();
}

void MqttFront::Impl::OnConnected() {
  connected = true;
  {
    const std::lock_guard lock(mailbox->mutex);
    mailbox->logged.clear();
  }
  // Whatever the library still holds from the last connection it sends again itself; the outbox
  // goes again from its start as well, so nothing depends on that: at least once, in order.
  handed.clear();
  mid_seq.clear();
  subscribed = false;
  subscribe_mid.reset();
  Log(Priority::Info, "mqtt: connected to " + broker.host + ":" + std::to_string(broker.port) + "; " +
                          std::to_string(outbox.size()) + " result(s) to publish");
  Subscribe();
}

// A clustered broker may refuse a subscription while it cannot store it (the cluster moves a
// stream's leader); the connection stays up, so the site would get no command until its next
// reconnection, and commands sent meanwhile would have no subscription to be kept for. The site
// is online only once the broker has granted it.
void MqttFront::Impl::Subscribe() {
  const std::string filter = CommandFilter(config.site);
  int mid = 0;
  if (const int rc = mosquitto_subscribe(mosq, &mid, filter.c_str(), 1); rc != MOSQ_ERR_SUCCESS) {
    Log(Priority::Error, "mqtt: subscribing to " + filter + ": " + mosquitto_strerror(rc) + "; trying again");
    resubscribe_at = Clock::now() + kResubscribePause;
    return;
  }
  subscribe_mid = mid;
}

void MqttFront::Impl::OnSubscribed(const Event& event) {
  if (!subscribe_mid || *subscribe_mid != event.code) return;   // of an earlier connection
  subscribe_mid.reset();
  const std::string filter = CommandFilter(config.site);
  if (event.granted >= kSubscriptionRefused) {
    // Said once a connection, as the library's own errors are.
    const std::string text = "the broker refused the subscription to " + filter + "; trying again every second";
    bool first = false;
    {
      const std::lock_guard lock(mailbox->mutex);
      first = mailbox->logged.insert(text).second;
    }
    if (first) Log(Priority::Warning, "mqtt: " + text);
    resubscribe_at = Clock::now() + kResubscribePause;
    return;
  }
  subscribed = true;
  const std::string site = SiteStateTopic(config.site);
  (void)mosquitto_publish(mosq, nullptr, site.c_str(), 6, "online", 1, true);
  PublishStates(true);
  Log(Priority::Info, "mqtt: subscribed to " + filter + "; the site is online");
}

void MqttFront::Impl::Submit() {
  const std::lock_guard lock(submit_mutex);
  if (!taking || stopping) return;
  const auto now = Clock::now();
  for (auto& [name, queue] : devices) {
    while (queue.submitted < kSubmitWindow && !queue.pending.empty() && now >= queue.paused_until) {
      Pending next = std::move(queue.pending.front());
      queue.pending.pop_front();
      ++queue.submitted;
      std::weak_ptr<Mailbox> weak = mailbox;
      const std::string row_key = next.row.key;
      auto answer = [weak, row = std::move(next.row)](const CommandRequest& request, std::vector<Outcome> outcomes,
                                                       std::vector<std::string> keys) mutable {
        const auto box = weak.lock();
        if (!box) return;
        Event event = Signal(Event::Kind::Result, 0);
        event.inbox_seq = row.seq;
        event.device = row.device;
        event.key = row.key;
        event.payload = std::move(row.body);
        event.outcomes = std::move(outcomes);
        event.keys = std::move(keys);
        event.request = request;
        box->Post(std::move(event));
      };
      if (auto* refused = std::get_if<Refused>(&next.command)) {
        answer(CommandBody{}, {std::move(*refused)}, {row_key});
        continue;
      }
      if (auto* body = std::get_if<CommandBody>(&next.command)) {
        auto command = std::make_shared<const CommandRequest>(std::move(*body));
        service.Submit(name, std::get<CommandBody>(*command), [answer, command](Outcome outcome) mutable {
          answer(*command, {std::move(outcome)}, {std::get<CommandBody>(*command).key});
        });
        continue;
      }
      auto command = std::make_shared<const CommandRequest>(std::get<CommandBatch>(std::move(next.command)));
      std::vector<std::string> keys;
      for (const auto& each : std::get<CommandBatch>(*command).commands) {
        const auto* body = std::get_if<CommandBody>(&each);
        keys.push_back(body != nullptr ? body->key : std::string());
      }
      service.SubmitBatch(name, std::get<CommandBatch>(*command),
                          [answer, command, keys](std::vector<Outcome> outcomes) mutable {
                            answer(*command, std::move(outcomes), keys);
                          });
    }
  }
}

void MqttFront::Impl::Publish() {
  if (!connected) return;
  for (auto& [seq, row] : outbox) {
    if (handed.size() >= kPublishWindow) return;
    if (handed.contains(seq)) continue;
    const std::string topic = ResultTopic(config.site, row.device);
    int mid = 0;
    const int rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(row.payload.size()),
                                     row.payload.data(), 1, false);
    // In order or not at all: the rest waits for the next connection.
    if (rc != MOSQ_ERR_SUCCESS) return;
    handed.insert(seq);
    mid_seq[mid] = seq;
  }
}

void MqttFront::Impl::PublishStates(bool all) {
  if (!subscribed) return;
  const nlohmann::ordered_json listed = service.Devices();
  for (const nlohmann::ordered_json& device : listed["devices"]) {
    const std::string name = device.value("name", "");
    const std::string state = device.value("state", "");
    auto& last = published_state[name];
    if (!all && last == state) continue;
    const std::string topic = DeviceStateTopic(config.site, name);
    if (mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(state.size()), state.data(), 1, true) ==
        MOSQ_ERR_SUCCESS) {
      last = state;
    }
  }
}

}  // namespace mirto::daemon
