// The service's core, shared by every front door (HTTP now, a message broker later): devices and
// their workers, the journal and the idempotency rule. A command with a key reaches its register
// at most once: a repeat gets the stored result (marked as a replay) or waits for the one in
// flight; a key left "unknown" by a crash is never sent again. Answers arrive through a Reply,
// called once, on whichever thread finished the work.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "command_body.h"
#include "config.h"
#include "journal.h"
#include "journal_keeper.h"
#include "metrics.h"
#include "readiness.h"
#include "worker.h"

namespace mirto::daemon {

// What a request came to: an HTTP status (the broker front maps it into its own result) and a
// JSON body; errors are {"error": ..., "detail": ...}.
struct Outcome {
  int status = 200;
  nlohmann::ordered_json body;
  int retry_after_s = 0;   // > 0: the client may try again after this many seconds
};
using Reply = std::function<void(Outcome)>;

[[nodiscard]] Outcome Error(int status, std::string error, std::string detail, int retry_after_s = 0);
// A command refused for its input, nothing sent: 400 with the refusal object (result 2, the field
// at fault, as mirtoctl prints it) and, after it, "error": "bad request" and the `detail`.
[[nodiscard]] Outcome Refused(const apps::InputRefusal& refusal, std::string detail);
// GET /api/v1/health: 200 while the journal takes writes, 503 with the reason when not.
[[nodiscard]] Outcome HealthOutcome(const JournalHealth& journal);

// The answer to a command whose `expires` had passed when its turn came: never sent.
inline constexpr char kExpiredError[] = "expired, not sent";
inline constexpr int kExpiredStatus = 410;

class Service {
 public:
  Service(Journal& journal, Metrics& metrics);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes a configuration: starts workers for new devices, updates changed ones, retires those no
  // longer named. Called at start and on SIGHUP.
  void Configure(const Config& config);

  // Runs a command body (the JSON of POST .../commands) on `device`; `key` from a header, or
  // empty to use the body's own "key".
  void Submit(const std::string& device, const std::string& key, std::string_view body, Reply reply);
  // Looks for the register's speed code again, in the device's queue.
  void Search(const std::string& device, Reply reply);

  [[nodiscard]] bool HasDevice(const std::string& device) const;
  [[nodiscard]] nlohmann::ordered_json Devices() const;
  // What happened to a key: the journal entry with its trace, or that it waits in a queue.
  [[nodiscard]] std::optional<nlohmann::ordered_json> Command(const std::string& key);
  [[nodiscard]] nlohmann::ordered_json JournalPage(std::int64_t since, int limit);
  // The journal filtered and paged; going back, "next_before" is the `before` of the next older
  // page, or null at the oldest.
  [[nodiscard]] nlohmann::ordered_json JournalSearch(JournalQuery query);
  // Each configured device and whether it answers, for /api/v1/ready.
  [[nodiscard]] std::vector<DeviceReadiness> DeviceStates() const;
  // One journal entry with its trace (a command sent without a key has only its id).
  [[nodiscard]] std::optional<nlohmann::ordered_json> JournalEntry(std::int64_t id);
  [[nodiscard]] std::vector<Metrics::DeviceGauge> Gauges() const;
  // The retention limits as configured now.
  [[nodiscard]] Retention RetentionLimits() const;
  // Whether the journal takes writes, for health and readiness; never waits for a write.
  [[nodiscard]] JournalHealth JournalState() const;

  // The commands in flight finish and are answered; queued ones are answered 503; new ones too.
  void Stop();

  [[nodiscard]] static nlohmann::ordered_json EntryJson(const Entry& entry, bool with_trace);

 private:
  struct InFlight {
    std::string device;
    int code = 0;
    std::string line;
    std::vector<Reply> waiters;
  };

  void RunCommand(const std::shared_ptr<Worker>& worker, const CommandBody& body, const std::string& key,
                  const std::string& line, std::chrono::steady_clock::time_point queued,
                  const std::shared_ptr<InFlight>& flight, bool run);
  void Finish(const std::string& key, const std::shared_ptr<InFlight>& flight, const Outcome& outcome);
  void FinishExpired(const Worker& worker, const CommandBody& body, const std::string& key, const std::string& line,
                     const std::shared_ptr<InFlight>& flight);
  std::shared_ptr<Worker> Find(const std::string& device) const;
  int RetryAfter(const Worker& worker) const;

  Journal& journal_;
  Metrics& metrics_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Worker>> workers_;   // configuration order
  std::vector<std::shared_ptr<Worker>> retired_;
  std::map<std::string, std::shared_ptr<InFlight>> in_flight_;
  Retention retention_;
  // Read by every request and worker without the lock; SIGHUP may change them.
  std::atomic<std::size_t> queue_limit_{64};
  std::atomic<int> queue_timeout_ms_{30'000};
  std::string state_dir_;
  bool trace_ = true;
  std::atomic<bool> stopping_{false};
  std::atomic<double> mean_exchange_s_{0.1};
  const bool cut_before_completion_;  // a test's power cut, see service.cc
};

}  // namespace mirto::daemon
