#include "worker.h"

#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "log.h"
#include "masking.h"
#include "result_json.h"

namespace mirto::daemon {
namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// How often an idle worker looks whether its device file is still there.
constexpr auto kWatchEvery = std::chrono::seconds(1);
// How often a stop cancels again until the worker has ended.
constexpr auto kCancelAgain = std::chrono::milliseconds(20);

}  // namespace

Worker::Worker(DeviceConfig config, bool trace) : name_(config.name), trace_(trace), config_(std::move(config)) {
  path_present_ = PathExists(config_.path);
  if (!path_present_) {
    state_ = "not found";
    NoteState("no such file");
  }
  thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() {
  Stop();
  // The last owner may be a task on the worker's own thread; it cannot wait for itself.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  Join();
}

void Worker::Join() {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  CancelUntilEnded();
  thread_.join();
}

void Worker::CancelUntilEnded() {
  cancel_search_ = true;
  std::unique_lock lock(mutex_);
  while (!ended_) {
    if (exchanging_ != nullptr) exchanging_->Cancel();
    ended_cv_.wait_for(lock, kCancelAgain);
  }
}

bool Worker::Post(Task task, std::size_t limit) {
  bool idle = false;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || (limit > 0 && queue_.size() >= limit)) return false;
    idle = queue_.empty() && state_ != "busy";
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  // The task is most likely a command, whose commit the side thread makes while the port opens:
  // woken now, after the worker, its wake-up runs beside the worker's.
  if (idle) beside_.Expect();
  return true;
}

void Worker::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
}

void Worker::Run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, kWatchEvery, [&] { return stopping_ || !queue_.empty(); })) {
        lock.unlock();
        Watch();
        continue;
      }
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
      if (stopping_) {
        lock.unlock();
        task(false);
        continue;
      }
    }
    task(true);
  }
  // The completions handed to the side thread are answered before the worker counts as ended.
  beside_.Run([] {}).wait();
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_cv_.notify_all();
}

std::size_t Worker::QueueLength() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

DeviceStatus Worker::Status() const {
  const std::lock_guard lock(mutex_);
  const bool up = reported_ == "idle" || (reported_.empty() && state_ == "idle" && config_.speed_code.has_value());
  return DeviceStatus{config_, state_, queue_.size(), last_, up};
}

bool Worker::HasSpeed() const {
  const std::lock_guard lock(mutex_);
  return config_.speed_code.has_value();
}

void Worker::SetState(const std::string& state) {
  const std::lock_guard lock(mutex_);
  state_ = state;
}

std::optional<std::string> Worker::EnsureDevice() {
  if (device_) return std::nullopt;
  DeviceOptions options;
  {
    const std::lock_guard lock(mutex_);
    options.path = config_.path;
    options.speed_code = config_.speed_code.value_or(1);
    options.timeout_ticks = config_.timeout_ticks;
  }
  // In memory, for the journal's row: the entries come from the exchange as it goes.
  if (trace_) options.log_sink = [this](const LogEntry& entry) { trace_entries_.push_back(entry); };
  auto opened = Device::Open(std::move(options));
  if (auto* error = std::get_if<DeviceError>(&opened)) return error->message;
  device_.emplace(std::get<Device>(std::move(opened)));
  return std::nullopt;
}

Worker::Executed Worker::Execute(std::uint8_t code, bool has_line, const std::string& line,
                                 const std::vector<std::string>& fields, const RequestGate& gate) {
  SetState("busy");
  Executed executed{CommandResult{}, {}};
  bool held_back = false;
  trace_entries_.clear();
  if (auto error = EnsureDevice()) {
    CommandResult failed;
    failed.code = code;
    failed.result = ExchangeResult::NoPort;
    failed.reason = *error;
    executed.outcome = failed;
  } else {
    device_->SetRequestGate([&gate, &held_back] {
      held_back = !gate();
      return !held_back;
    });
    {
      const std::lock_guard lock(mutex_);
      exchanging_ = &*device_;
    }
    executed.outcome = has_line ? device_->Execute(code, line) : device_->Execute(code, fields);
    {
      const std::lock_guard lock(mutex_);
      exchanging_ = nullptr;
    }
    device_->SetRequestGate({});
    if (trace_ && std::holds_alternative<CommandResult>(executed.outcome)) {
      executed.trace_json = HiddenTrace(trace_entries_).dump();
    }
    // They hold the password's bytes as the exchange sent them: kept no longer than needed.
    trace_entries_.clear();
  }
  const std::lock_guard lock(mutex_);
  if (held_back) {
    state_ = "idle";
    return executed;
  }
  if (const auto* result = std::get_if<CommandResult>(&executed.outcome)) {
    last_ = LastExchange{NowMs(), code, static_cast<int>(result->result), result->succeeded(), result->error_code,
                         apps::ReasonOf(*result)};
    if (device_) config_.speed_code = device_->options().speed_code;  // 0x14 may have changed it
    if (result->result == ExchangeResult::Ok) {
      ever_answered_ = true;
      state_ = "idle";
    } else if (result->failure == Failure::DeviceLost) {
      state_ = "lost";
    } else if (result->failure == Failure::NotPresent || result->failure == Failure::NotTerminal) {
      state_ = ever_answered_ ? "lost" : "not found";
    } else {
      state_ = "idle";
    }
    NoteState(result->reason);
  } else {
    state_ = "idle";
  }
  return executed;
}

bool Worker::Search() {
  SetState("busy");
  std::string path;
  {
    const std::lock_guard lock(mutex_);
    path = config_.path;
  }
  const std::vector<std::string> paths = {path};
  const std::vector<Found> found = mirto::Search(paths, {}, &cancel_search_);
  const std::lock_guard lock(mutex_);
  // Cut short by a stop: it found nothing, which says nothing about the register.
  if (found.empty() && cancel_search_) return false;
  if (found.empty()) {
    state_ = ever_answered_ ? "lost" : "not found";
    NoteState("no register answered at any speed code");
    return false;
  }
  config_.speed_code = found.front().speed_code;
  device_.reset();
  ever_answered_ = true;
  state_ = "idle";
  NoteState("");
  return true;
}

void Worker::Watch() {
  std::string path;
  std::string state;
  {
    const std::lock_guard lock(mutex_);
    path = config_.path;
    state = state_;
  }
  const bool present = PathExists(path);
  bool appeared = false;
  {
    const std::lock_guard lock(mutex_);
    appeared = present && !path_present_;
    path_present_ = present;
    if (!present && state_ == "idle") {
      state_ = ever_answered_ ? "lost" : "not found";
      NoteState("the device file is gone");
    }
  }
  // Plugged in again (or at last): one search, not one a second for a register that stays silent.
  // A pseudo-terminal's number is handed to the next program that opens one: its coming back is
  // someone else's terminal, not the register, and gets no bytes of ours.
  if (appeared && (state == "lost" || state == "not found") && !path.starts_with("/dev/pts/")) (void)Search();
}

void Worker::NoteState(const std::string& reason) {
  const std::string was = reported_;
  reported_ = state_;
  const std::string device = "device \"" + name_ + "\"";
  const std::string where = " on " + config_.path;
  const std::string speed = config_.speed_code ? " at speed code " + std::to_string(*config_.speed_code) : "";
  const std::string because = reason.empty() ? "" : ": " + reason;
  if (state_ == "idle") {
    if (was == "lost") {
      Log(Priority::Info, device + ": back" + speed + where);
    } else if (ever_answered_ && !announced_) {
      Log(Priority::Info, device + ": found" + speed + where);
    }
    announced_ = announced_ || ever_answered_;
  } else if (state_ == "lost" && was != "lost") {
    Log(Priority::Warning, device + ": lost" + where + because);
  } else if (state_ == "not found" && was != "not found") {
    Log(Priority::Warning, device + ": not found" + where + because);
  }
}

void Worker::Reconfigure(const DeviceConfig& config) {
  const std::lock_guard lock(mutex_);
  const bool keep_speed = !config.speed_code && config.path == config_.path;
  const std::optional<int> speed = keep_speed ? config_.speed_code : config.speed_code;
  config_ = config;
  config_.speed_code = speed;
  device_.reset();
  path_present_ = PathExists(config_.path);
}

}  // namespace mirto::daemon
