// mirtod's second front door: one client of an MQTT broker per site (libmosquitto, MQTT 3.1.1,
// a persistent session under a stable client id). Commands from mirto/SITE/DEVICE/cmd take the
// same path through the service and its journal as HTTP ones, so a message the broker delivers
// twice reaches the register once; results go to .../result at QoS 1 and stay in the outbox until
// the broker has acknowledged them; device states are kept as retained messages; the last will
// marks the site offline. libmosquitto's thread keeps the connection (reconnecting with
// back-off); the front's own thread does the rest, one event at a time, durable before acting.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "mqtt_config.h"

namespace mirto::daemon {

class Service;

class MqttFront {
 public:
  // Opens the inbox and outbox in `db_path`, reads the password file and makes the client; an
  // error text naming the file or setting when it cannot. Nothing is connected yet.
  [[nodiscard]] static std::variant<std::unique_ptr<MqttFront>, std::string> Create(const MqttConfig& config,
                                                                                  const std::string& db_path,
                                                                                  Service& service);
  ~MqttFront();
  MqttFront(const MqttFront&) = delete;
  MqttFront& operator=(const MqttFront&) = delete;

  // Connects in the background and keeps connecting; the commands left in the inbox by an
  // earlier run go to the service again.
  [[nodiscard]] std::optional<std::string> Start();
  // No further command goes to the service; those still waiting stay in the inbox for the next
  // start. Call before the service stops.
  void StopTaking();
  // After the service stopped: publishes the outbox for at most `grace`, marks the site offline,
  // disconnects.
  void Stop(std::chrono::milliseconds grace);

  // Gauges and counters for /metrics: connected, inbox and outbox lengths, messages taken,
  // refused, and results the broker acknowledged.
  [[nodiscard]] std::string MetricsText() const;

  struct Impl;

 private:
  explicit MqttFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirto::daemon
