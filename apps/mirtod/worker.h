// One worker per register: a thread that runs the device's tasks one after another, in the order
// they arrived, through the library. The queue is bounded; a task learns whether it runs or the
// worker stopped before its turn. The device state (idle, busy, not found, lost) and the last
// exchange are kept for GET /devices. A change between found, lost and back is logged, once; an
// idle worker looks at its path every second, so that a register unplugged (its device file gone)
// shows as lost without a command, and one plugged in again is searched for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config.h"
#include "side_thread.h"
#include "mirto/mirto.hpp"

namespace mirto::daemon {

struct LastExchange {
  std::int64_t at_ms = 0;   // wall clock
  std::uint8_t code = 0;
  int result = 0;
  bool ok = false;          // as the result object's: result 0 and error code 0
  std::optional<std::uint8_t> error_code;
  std::string reason;       // as the result object's: empty when ok
};

struct DeviceStatus {
  DeviceConfig config;                  // speed_code as the register now uses it
  std::string state;                    // "idle", "busy", "not found", "lost"
  std::size_t queue_length = 0;
  std::optional<LastExchange> last;
  // Answers, as far as the latest outcome tells (a device with a configured speed that nothing has
  // tried yet counts as up; one in its first search does not).
  bool up = false;
};

class Worker {
 public:
  // run is false when the worker stopped before the task's turn: it must answer without sending.
  using Task = std::function<void(bool run)>;

  // trace: each command's exchanges are kept, as trace_json beside its result.
  Worker(DeviceConfig config, bool trace);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues a task; false when `limit` tasks wait already (0: no limit) or the worker stops.
  [[nodiscard]] bool Post(Task task, std::size_t limit);
  // The running task finishes; those still queued run with run = false; then the thread ends.
  void Stop();
  // Waits for the thread to end (after Stop); not from a task. What the device waits for that
  // cannot have reached the register (another driver's lock, a search) is cancelled meanwhile.
  void Join();

  [[nodiscard]] DeviceStatus Status() const;
  [[nodiscard]] std::size_t QueueLength() const;
  [[nodiscard]] const std::string& name() const { return name_; }

  // For tasks, on the worker's thread.
  struct Executed {
    std::variant<CommandResult, InputError> outcome;
    std::string trace_json;   // the decoded exchange, a JSON array; empty without a trace
  };
  // `gate` is asked just before the command's first request block goes out (RequestGate); a
  // command it holds back leaves the device's state and last exchange as they were.
  [[nodiscard]] Executed Execute(std::uint8_t code, bool has_line, const std::string& line,
                                 const std::vector<std::string>& fields, const RequestGate& gate);
  // For what a task has run while its command's port opens (the journal's commit), and a
  // finished command's completion while the next one's opens.
  SideThread& beside() { return beside_; }
  // Probes the path at every speed code; true when a register answered (its speed is then kept).
  bool Search();
  // Takes a changed configuration (path, speed, time-out) for the next command.
  void Reconfigure(const DeviceConfig& config);
  // False when the speed is not known (no search found the register).
  [[nodiscard]] bool HasSpeed() const;

 private:
  void Run();
  void SetState(const std::string& state);
  void Watch();
  // Logs what the latest outcome changed (found, lost, back, not found); with the lock held.
  void NoteState(const std::string& reason);
  std::optional<std::string> EnsureDevice();
  // Cancels the running exchange until the thread ends: Device::Cancel ends it only while the
  // register cannot have taken the request, and forgets a Cancel that came before it started.
  void CancelUntilEnded();

  const std::string name_;
  const bool trace_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  bool ended_ = false;                   // Run has returned; told by ended_cv_
  std::condition_variable ended_cv_;
  Device* exchanging_ = nullptr;         // device_ while it runs a command, for CancelUntilEnded
  std::atomic<bool> cancel_search_{false};
  DeviceConfig config_;
  std::string state_ = "idle";
  bool ever_answered_ = false;
  bool announced_ = false;         // "found" was logged
  std::string reported_;           // the outcome state last logged about
  bool path_present_ = true;       // at the last look
  std::optional<LastExchange> last_;
  std::vector<LogEntry> trace_entries_;  // the running command's, worker thread only
  std::optional<Device> device_;   // opened at first use, reopened when the configuration changes
  SideThread beside_;
  std::thread thread_;
};

}  // namespace mirto::daemon
