// The service's core, shared by every front door (HTTP, the broker): devices and their workers,
// the journal and the idempotency rule (idempotency.h). A command with a key reaches its register
// at most once: a repeat gets the stored result (marked as a replay) or waits for the one in
// flight; a key left "unknown" by a crash is never sent again. Answers are typed outcomes
// (outcome.h) that each door maps once; they arrive through a Reply, called once, on whichever
// thread finished the work. The JSON views of devices and the journal are in service_views.cc.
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
#include "outcome.h"
#include "readiness.h"
#include "side_thread.h"
#include "worker.h"

namespace mirto::daemon {

// A command body the door could not read, as the core refuses it.
[[nodiscard]] Refused BodyRefusal(const BodyError& error);

class Service {
 public:
  Service(Journal& journal, Metrics& metrics);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes a configuration: starts workers for new devices, updates changed ones, retires those no
  // longer named. Called at start and on SIGHUP.
  void Configure(const Config& config);

  // Runs a command (the body of POST .../commands, read by its door) on `device`.
  void Submit(const std::string& device, CommandBody body, Reply reply);
  // Runs a batch on `device` in its order, as one task of the device's queue: no other command
  // runs between its commands. Each command is admitted (its key checked), journaled and answered
  // as if sent alone; `reply` gets the outcomes in the batch's order once all are known.
  void SubmitBatch(const std::string& device, CommandBatch batch, BatchReply reply);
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

  // The commands in flight finish and are answered; queued ones are refused (kStopping); new ones too.
  void Stop();

 private:
  // A command with a key that is queued or being sent, and who waits for its outcome.
  struct InFlight {
    std::string key;
    std::string device;
    int code = 0;
    std::string line;
    std::vector<Reply> waiters;
  };
  // A command admitted to its device's queue.
  struct Admitted {
    CommandBody body;
    std::string line;
    std::shared_ptr<InFlight> flight;
  };

  // Checks a command and its key; the command to queue, or nothing when `reply` has been given
  // its outcome already (refused, a repeat's stored answer) or waits for the same command in flight.
  std::optional<Admitted> Admit(const std::string& device, CommandBody body, Reply reply);
  // A command that went out: its journal entry and the register's word, for its completion.
  struct Sent {
    std::int64_t journal_id = 0;
    CommandResult result;
    std::string trace_json;
  };
  // On the worker's thread: sends the command, journaled; `run` false when the worker stopped
  // first. The outcome when nothing is left to record (refused, not sent).
  std::variant<Outcome, Sent> Send(Worker& worker, const Admitted& command,
                                   std::chrono::steady_clock::time_point queued, bool run);
  // Commits the completion and makes the answer.
  Outcome Record(const std::string& device, const Admitted& command, const Sent& sent);
  // Sends and answers. When `follows` (another command of the batch is next) or the device has
  // more queued, the completion is committed on the device's side thread, beside the next
  // command's opening, and answered from there. True when the command succeeded.
  bool RunAndFinish(Worker& worker, std::shared_ptr<const void> keep, const Admitted& command,
                    std::chrono::steady_clock::time_point queued, bool run, bool follows);
  // Takes the journal's log to the disk on a thread of its own, after an answer that no command
  // follows on its device.
  void SyncLogSoon();
  // Journals a command whose deadline passed before it was sent, as its key's answer; `sending`:
  // the entry written already when the deadline passed at the request's gate.
  Outcome RunExpired(const Worker& worker, const Admitted& command, std::optional<std::int64_t> sending = {});
  void Finish(const std::shared_ptr<InFlight>& flight, const Outcome& outcome);
  struct Batch;
  std::shared_ptr<Worker> Find(const std::string& device) const;
  int RetryAfter(const Worker& worker) const;
  [[nodiscard]] Refused QueueRefusal(const Worker& worker) const;
  // A task that its worker's end kept back: the service stops, or goes on without the device.
  [[nodiscard]] Refused NotRun(const Worker& worker) const;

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
  const int cut_at_completion_;        // a test's power cut, see service.cc; 0: none
  std::atomic<int> completions_{0};
  // Last, so that it ends first, once the workers have: it syncs the journal's log (SyncLogSoon).
  SideThread log_sync_;
  std::atomic<bool> log_sync_due_{false};
};

}  // namespace mirto::daemon
