#include "service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "idempotency.h"
#include "log.h"
#include "masking.h"
#include "result_json.h"
#include "service_views.h"

namespace mirto::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStaleRetries = 2;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How often the exchange had to try again, by the count that its failure names; a success does
// not count its tries.
int Retries(const CommandResult& result) {
  switch (result.failure) {
    case Failure::RequestRefused:
      return result.counts.requests_refused + result.counts.request_ack_timeouts;
    case Failure::AnswerCheckWrong:
      return result.counts.answers_bad_check;
    case Failure::AnswerIncomplete:
      return result.counts.answers_incomplete;
    default:
      return 0;
  }
}

// A deadline, "expires" (Unix time, whole seconds), holds until the request's first byte goes out.
bool Expired(const CommandBody& body) { return body.expires && NowMs() / 1000 >= *body.expires; }

// Texts from a register may hold bytes that are not UTF-8; they must not break the journal.
std::string Dump(const nlohmann::ordered_json& json) { return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

}  // namespace

Refused BodyRefusal(const BodyError& error) {
  if (error.too_many) return Refused{Fault::kBatchTooLarge, error.message};
  return Refused{Fault::kBadRequest, error.message, apps::InputRefusal{error.code, error.message, error.field}};
}

namespace {

// A command the journal could not take is not sent; the answer says why.
Refused JournalRefusal(const JournalFault& fault, const std::string& key) {
  switch (fault.kind) {
    case JournalFault::Kind::KeyTaken:
      return Refused{Fault::kKeyInUse, "the key \"" + key + "\" is in the journal already"};
    case JournalFault::Kind::Lost:
      return Refused{Fault::kJournalLost, fault.message + "; the command was not sent"};
    case JournalFault::Kind::WriteFailed:
      break;
  }
  return Refused{Fault::kJournalFailed,
                 "the journal cannot record the command (" + fault.message + "); it was not sent"};
}

Refused Stopping(const char* detail = "the service is stopping") { return Refused{Fault::kStopping, detail, {}, 5}; }

// A command that a stop kept back: one answer wherever in its way the stop met it.
Refused StoppingNotSent() { return Stopping("the service is stopping; the command was not sent"); }

}  // namespace

// For the durability tests only: the process dies between the register's answer and the Nth
// completion's commit ("1": the first), which leaves the journal as a power cut that took that
// completion with it.
constexpr char kCutBeforeCompletionVariable[] = "MIRTOD_TEST_CUT_BEFORE_COMPLETION";

Service::Service(Journal& journal, Metrics& metrics)
    : journal_(journal), metrics_(metrics), cut_at_completion_(std::getenv(kCutBeforeCompletionVariable) != nullptr
                                                      ? std::max(1, static_cast<int>(std::strtol(
                                                                        std::getenv(kCutBeforeCompletionVariable),
                                                                        nullptr, 10)))
                                                      : 0) {}

Service::~Service() { Stop(); }

void Service::Configure(const Config& config) {
  std::vector<std::shared_ptr<Worker>> searches;
  const std::lock_guard lock(mutex_);
  queue_limit_ = static_cast<std::size_t>(config.queue_limit);
  queue_timeout_ms_ = config.queue_timeout_ms;
  retention_ = Retention{config.retention_days, config.retention_rows};
  state_dir_ = config.state_dir;
  trace_ = config.trace;
  std::vector<std::shared_ptr<Worker>> next;
  for (const DeviceConfig& device : config.devices) {
    const auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w->name() == device.name; });
    if (it != workers_.end()) {
      std::shared_ptr<Worker> worker = *it;
      const DeviceConfig now = worker->Status().config;
      const bool changed = now.path != device.path || now.timeout_ticks != device.timeout_ticks ||
                           (device.speed_code && device.speed_code != now.speed_code);
      if (changed) {
        (void)worker->Post([worker, device](bool run) {
          if (run) worker->Reconfigure(device);
        }, 0);
      }
      if (changed && !device.speed_code && device.path != now.path) searches.push_back(worker);
      next.push_back(worker);
      continue;
    }
    auto worker = std::make_shared<Worker>(device, trace_);
    if (!device.speed_code) searches.push_back(worker);
    next.push_back(std::move(worker));
  }
  for (auto& worker : workers_) {
    if (std::find(next.begin(), next.end(), worker) == next.end()) {
      worker->Stop();
      retired_.push_back(worker);
    }
  }
  workers_ = std::move(next);
  for (const auto& worker : searches) {
    (void)worker->Post([worker](bool run) {
      if (run) (void)worker->Search();
    }, 0);
  }
}

std::shared_ptr<Worker> Service::Find(const std::string& device) const {
  const std::lock_guard lock(mutex_);
  for (const auto& worker : workers_) {
    if (worker->name() == device) return worker;
  }
  return nullptr;
}

bool Service::HasDevice(const std::string& device) const { return Find(device) != nullptr; }

int Service::RetryAfter(const Worker& worker) const {
  const double wait = static_cast<double>(worker.QueueLength()) * mean_exchange_s_.load();
  return std::max(1, static_cast<int>(std::ceil(wait)));
}

Refused Service::QueueRefusal(const Worker& worker) const {
  if (stopping_) return Stopping();
  const std::string waiting = std::to_string(queue_limit_.load());
  return Refused{Fault::kQueueFull, "device \"" + worker.name() + "\" has " + waiting + " commands waiting", {},
                 RetryAfter(worker)};
}

Refused Service::NotRun(const Worker& worker) const {
  if (stopping_) return StoppingNotSent();
  return Refused{Fault::kUnknownDevice, "device \"" + worker.name() +
                                            "\" was taken out of the configuration; the command was not sent"};
}

std::optional<Service::Admitted> Service::Admit(const std::string& device, CommandBody body, Reply reply) {
  const std::string command = "command " + HexCode(body.code);
  const auto info = Code(body.code);
  // Refused before the journal sees them, in the library's words.
  // Refused before the journal sees them, in the library's words.
  if (!info) {
    const std::string why = "unknown command code 0x" + HexCode(body.code);
    reply(Refused{Fault::kBadRequest, command + ": " + why, apps::InputRefusal{body.code, why, 0}});
    return std::nullopt;
  }
  if (const std::size_t takes = info->request.size(); !body.has_line && body.fields.size() > takes) {
    const std::string why = "too many fields: command 0x" + HexCode(body.code) + " takes " + std::to_string(takes) +
                            ", " + std::to_string(body.fields.size()) + " given";
    reply(Refused{Fault::kBadRequest, command + ": " + why,
                  apps::InputRefusal{body.code, why, static_cast<int>(takes + 1)}});
    return std::nullopt;
  }
  if (stopping_) {
    reply(Stopping());
    return std::nullopt;
  }
  if (const JournalHealth health = journal_.Health(); health.lost) {
    reply(Refused{Fault::kJournalLost, health.detail + "; the command was not sent"});
    return std::nullopt;
  }
  std::string line = BodyLine(body);
  const std::string key = body.key;
  auto flight = std::make_shared<InFlight>(InFlight{key, device, body.code, line, {}});
  if (!key.empty()) {
    const std::lock_guard lock(mutex_);
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) {
      InFlight& running = *it->second;
      if (running.device != device || running.code != body.code || running.line != line) {
        reply(Refused{Fault::kKeyInUse, "the key \"" + key + "\" belongs to another command"});
      } else {
        running.waiters.push_back(std::move(reply));
      }
      return std::nullopt;
    }
    if (const auto entry = journal_.FindKey(key)) {
      const bool same = entry->device == device && entry->code == body.code && journal_.SameLine(*entry, line);
      reply(RepeatOutcome(*entry, key, same));
      return std::nullopt;
    }
    in_flight_[key] = flight;
  }
  flight->waiters.push_back(std::move(reply));
  return Admitted{std::move(body), std::move(line), std::move(flight)};
}

void Service::Submit(const std::string& device, CommandBody body, Reply reply) {
  const std::shared_ptr<Worker> worker = Find(device);
  if (!worker) {
    reply(Refused{Fault::kUnknownDevice, "no device is named \"" + device + "\""});
    return;
  }
  auto admitted = Admit(device, std::move(body), std::move(reply));
  if (!admitted) return;
  const auto queued = Clock::now();
  auto command = std::make_shared<const Admitted>(std::move(*admitted));
  const bool posted = worker->Post(
      [this, worker, command, queued](bool run) { (void)RunAndFinish(*worker, command, *command, queued, run, false); },
      queue_limit_.load());
  if (!posted) Finish(command->flight, QueueRefusal(*worker));
}

// A batch's outcomes as they come: in place, each once; the reply when the last is in.
struct Service::Batch {
  std::mutex mutex;
  std::vector<std::optional<Outcome>> outcomes;
  std::size_t missing = 0;
  BatchReply reply;

  Reply Slot(std::size_t index, const std::shared_ptr<Batch>& self) {
    return [self, index](Outcome outcome) {
      std::vector<Outcome> all;
      {
        const std::lock_guard lock(self->mutex);
        self->outcomes[index] = std::move(outcome);
        if (--self->missing > 0) return;
        for (auto& each : self->outcomes) all.push_back(std::move(*each));
      }
      self->reply(std::move(all));
    };
  }
  // Whether a command before `index` is known to have failed (one waiting for a copy of its key
  // that is not answered yet does not count).
  bool FailedBefore(std::size_t index) {
    const std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < index; ++i) {
      if (outcomes[i] && !Succeeded(*outcomes[i])) return true;
    }
    return false;
  }
};

void Service::SubmitBatch(const std::string& device, CommandBatch batch, BatchReply reply) {
  const std::shared_ptr<Worker> worker = Find(device);
  if (!worker) {
    const Refused unknown{Fault::kUnknownDevice, "no device is named \"" + device + "\""};
    reply(std::vector<Outcome>(batch.commands.size(), unknown));
    return;
  }
  auto state = std::make_shared<Batch>();
  state->outcomes.resize(batch.commands.size());
  state->missing = batch.commands.size();
  state->reply = std::move(reply);
  std::vector<std::pair<std::size_t, Admitted>> admitted;
  for (std::size_t i = 0; i < batch.commands.size(); ++i) {
    Reply slot = state->Slot(i, state);
    if (auto* error = std::get_if<BodyError>(&batch.commands[i])) {
      slot(BodyRefusal(*error));
      continue;
    }
    if (auto command = Admit(device, std::get<CommandBody>(std::move(batch.commands[i])), std::move(slot))) {
      admitted.emplace_back(i, std::move(*command));
    }
  }
  if (admitted.empty()) return;
  // Commands neither answered yet nor queued here wait for a copy of their key in flight.
  bool waits_for_copies = false;
  {
    const std::lock_guard lock(state->mutex);
    waits_for_copies = state->missing > admitted.size();
  }
  const auto queued = Clock::now();
  auto commands = std::make_shared<const std::vector<std::pair<std::size_t, Admitted>>>(std::move(admitted));
  const bool stop_on_failure = batch.stop_on_failure;
  const bool posted = worker->Post(
      [this, worker, commands, state, queued, stop_on_failure, waits_for_copies](bool run) {
        // The batch waited for its turn as one command does; once it runs, its own commands are
        // no wait of the next one's.
        const bool in_time = Clock::now() - queued <= std::chrono::milliseconds(queue_timeout_ms_.load());
        // A copy in flight ahead of the batch on this device has been sent by now, but its answer
        // may still wait on the device's side thread: known only after that, its failure stops
        // the batch as one of the batch's own does.
        if (run && stop_on_failure && waits_for_copies) worker->beside().Run([] {}).wait();
        bool first = true;
        // Known here before its answer is: that may be given later, beside the next command.
        bool failed = false;
        for (std::size_t k = 0; k < commands->size(); ++k) {
          const auto& [index, command] = (*commands)[k];
          // A stop lets the command being sent finish, not the rest of its batch.
          if (run && !first && stopping_) {
            Finish(command.flight, StoppingNotSent());
            continue;
          }
          first = false;
          if (run && stop_on_failure && (failed || state->FailedBefore(index))) {
            Finish(command.flight, Refused{Fault::kSkipped, "command " + std::to_string(index + 1) +
                                                                " of the batch was not sent: one before it failed"});
            continue;
          }
          const bool follows = k + 1 < commands->size();
          failed = !RunAndFinish(*worker, commands, command, in_time ? Clock::now() : queued, run, follows) || failed;
        }
      },
      queue_limit_.load());
  if (!posted) {
    for (const auto& [index, command] : *commands) Finish(command.flight, QueueRefusal(*worker));
  }
}

void Service::Finish(const std::shared_ptr<InFlight>& flight, const Outcome& outcome) {
  std::vector<Reply> waiters;
  {
    const std::lock_guard lock(mutex_);
    if (!flight->key.empty()) {
      if (const auto it = in_flight_.find(flight->key); it != in_flight_.end() && it->second == flight) {
        in_flight_.erase(it);
      }
    }
    waiters = std::move(flight->waiters);
  }
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    Outcome copy = outcome;
    auto* answer = std::get_if<nlohmann::ordered_json>(&copy);
    if (answer != nullptr && i > 0) (*answer)["replay"] = true;
    waiters[i](std::move(copy));
  }
}

bool Service::RunAndFinish(Worker& worker, std::shared_ptr<const void> keep, const Admitted& command,
                           Clock::time_point queued, bool run, bool follows) {
  std::variant<Outcome, Sent> sent = Send(worker, command, queued, run);
  if (const auto* outcome = std::get_if<Outcome>(&sent)) {
    Finish(command.flight, *outcome);
    return Succeeded(*outcome);
  }
  const bool succeeded = std::get<Sent>(sent).result.succeeded();
  if (!follows && worker.QueueLength() == 0) {
    Finish(command.flight, Record(worker.name(), command, std::get<Sent>(sent)));
    SyncLogSoon();
    return succeeded;
  }
  // Queued before the next command's "sending", on the same thread: the log is written in order,
  // so that commit takes this one to the disk with it. The worker waits for the side thread before
  // it ends, and the service for the worker.
  (void)worker.beside().Run(
      [this, device = worker.name(), keep = std::move(keep), &command, done = std::get<Sent>(std::move(sent))] {
        try {
          Finish(command.flight, Record(device, command, done));
        } catch (...) {
          // As on the worker's own thread: the service ends rather than leave a command unanswered.
          std::terminate();
        }
      });
  return succeeded;
}

// The completion was committed without waiting for the disk, and no "sending" follows on this
// device to take it there. Synced now, off the answer's way, it is on the disk about a millisecond
// after the answer, not at the next command or when the journal's keeper empties the log. Measured
// here, it also makes the next command's "sending" commit faster by about 0.3 ms: that commit then
// finds the disk awake, where after a pause its sync takes about twice as long.
void Service::SyncLogSoon() {
  if (log_sync_due_.exchange(true)) return;  // the one queued covers every write before it runs
  (void)log_sync_.Run([this] {
    log_sync_due_ = false;
    if (auto error = journal_.SyncLog()) {
      Log(Priority::Warning, "journal: the log could not be synced (" + *error +
                                 "); a power cut may turn the latest results unknown");
    }
  });
}

std::variant<Outcome, Service::Sent> Service::Send(Worker& worker, const Admitted& command, Clock::time_point queued,
                                                   bool run) {
  if (!run) return NotRun(worker);
  const CommandBody& body = command.body;
  const std::string& key = command.flight->key;
  const int queue_timeout_ms = queue_timeout_ms_;
  if (Clock::now() - queued > std::chrono::milliseconds(queue_timeout_ms)) {
    return Refused{Fault::kQueueTimeout, "the command waited longer than " + std::to_string(queue_timeout_ms) +
                                             " ms for device \"" + worker.name() + "\" and was not sent"};
  }
  if (Expired(body)) return RunExpired(worker, command);
  if (!worker.HasSpeed() && !worker.Search()) {
    if (stopping_) return StoppingNotSent();
    return Refused{Fault::kNotFound,
                   "no register answered on " + worker.Status().config.path + " at any speed code; the command was "
                   "not sent",
                   {}, 5};
  }
  // On disk before the request goes out: after a crash this entry says the command may have run.
  // It is written while the port opens and the register says it is idle, and the request waits
  // for it at the device's gate; a journal that did not take it keeps the whole command back.
  std::variant<std::int64_t, JournalFault> id;
  std::shared_future<void> written = worker.beside()
                                         .Run([&] {
                                           id = journal_.BeginSending(key, worker.name(), body.code, command.line,
                                                                      NowMs());
                                         })
                                         .share();
  // The task holds this frame's values: whatever ends the frame waits for it first.
  const struct WaitFor {
    const std::shared_future<void>& task;
    ~WaitFor() { task.wait(); }
  } wait_for_commit{written};
  // Asked again there: the port's lock, held by another driver, or a search for the register's
  // speed may have outlasted the deadline since the command's turn came.
  bool expired = false;
  const RequestGate gate = [&] {
    written.get();
    expired = Expired(body);
    return std::holds_alternative<std::int64_t>(id) && !expired;
  };
  Worker::Executed executed = worker.Execute(body.code, body.has_line, body.line, body.fields, gate);
  // An answer left over from an exchange cut short (a crash, say) stops the exchange before the
  // request goes out; nothing was sent, so the command may run again, a bounded number of times.
  for (int again = 0; again < kStaleRetries; ++again) {
    const auto* first = std::get_if<CommandResult>(&executed.outcome);
    if (first == nullptr || first->failure != Failure::StaleAnswer) break;
    executed = worker.Execute(body.code, body.has_line, body.line, body.fields, gate);
  }
  written.get();
  if (const auto* fault = std::get_if<JournalFault>(&id)) return JournalRefusal(*fault, key);
  const std::int64_t journal_id = std::get<std::int64_t>(id);
  if (expired) return RunExpired(worker, command, journal_id);
  if (const auto* refused = std::get_if<InputError>(&executed.outcome)) {
    (void)journal_.Withdraw(journal_id);
    const std::string why = HiddenRefusal(*refused);
    return Refused{Fault::kBadRequest, "command " + HexCode(body.code) + ": " + why,
                   apps::InputRefusal{body.code, why, refused->field}};
  }
  return Sent{journal_id, std::get<CommandResult>(std::move(executed.outcome)), std::move(executed.trace_json)};
}

Outcome Service::Record(const std::string& device, const Admitted& command, const Sent& sent) {
  const std::string& key = command.flight->key;
  const std::int64_t journal_id = sent.journal_id;
  const CommandResult& result = sent.result;
  nlohmann::ordered_json json = apps::ResultJson(result);
  const std::string result_text = Dump(json);
  const bool may_have_executed = result.outcome == ::mirto::Outcome::MayHaveExecuted;
  if (cut_at_completion_ > 0 && ++completions_ == cut_at_completion_) ::kill(::getpid(), SIGKILL);
  const auto unrecorded = journal_.Complete(journal_id, result_text, sent.trace_json, NowMs(), may_have_executed);
  if (unrecorded) {
    // The client learns the result all the same, and that the journal does not have it yet; the
    // journal holds it in memory and writes it when the file takes writes again.
    Log(Priority::Error, "journal id " + std::to_string(journal_id) + ": the register answered but the journal "
                         "could not record it (" + *unrecorded + "); the result: " + result_text);
  }
  const double seconds = result.ms / 1000.0;
  metrics_.Exchange(device, static_cast<int>(result.result), seconds, Retries(result));
  mean_exchange_s_ = 0.9 * mean_exchange_s_.load() + 0.1 * seconds;
  json["key"] = key.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(key);
  json["id"] = journal_id;
  json["replay"] = false;
  if (unrecorded) {
    json["recorded"] = false;
    json["journal_error"] = *unrecorded;
  }
  return json;
}

Outcome Service::RunExpired(const Worker& worker, const Admitted& command, std::optional<std::int64_t> sending) {
  const CommandBody& body = command.body;
  const std::string& key = command.flight->key;
  Refused expired{Fault::kExpired, "the command's deadline (expires " + std::to_string(*body.expires) +
                                       ", Unix time) passed " + (sending ? "before it could be sent" : "before its turn") +
                                       " on device \"" + worker.name() + "\""};
  // Journaled, so that a copy of the key sent later gets this answer too, and the journal shows why
  // the command never reached the register.
  const auto id = sending ? std::variant<std::int64_t, JournalFault>(*sending)
                          : journal_.BeginSending(key, worker.name(), body.code, command.line, NowMs());
  if (const auto* fault = std::get_if<JournalFault>(&id)) return JournalRefusal(*fault, key);
  const std::int64_t journal_id = std::get<std::int64_t>(id);
  nlohmann::ordered_json stored = RefusalJson(expired);
  stored["status"] = FaultStatus(Fault::kExpired);
  if (auto error = journal_.Complete(journal_id, Dump(stored), "", NowMs())) {
    Log(Priority::Error, "journal id " + std::to_string(journal_id) + ": " + *error);
  }
  expired.about["id"] = journal_id;
  if (!key.empty()) expired.about["key"] = key;
  return expired;
}

void Service::Search(const std::string& device, Reply reply) {
  const std::shared_ptr<Worker> worker = Find(device);
  if (!worker) {
    reply(Refused{Fault::kUnknownDevice, "no device is named \"" + device + "\""});
    return;
  }
  if (stopping_) {
    reply(Stopping());
    return;
  }
  auto shared = std::make_shared<Reply>(std::move(reply));
  const bool posted = worker->Post(
      [this, worker, shared](bool run) {
        if (!run) {
          (*shared)(stopping_ ? Stopping() : NotRun(*worker));
          return;
        }
        const bool found = worker->Search();
        // A stop cuts a search short: what it did not find says nothing about the register.
        if (!found && stopping_) {
          (*shared)(Stopping());
          return;
        }
        nlohmann::ordered_json body = DeviceJson(worker->Status());
        body["found"] = found;
        (*shared)(std::move(body));
      },
      queue_limit_.load());
  if (!posted) {
    (*shared)(Refused{Fault::kQueueFull, "device \"" + device + "\" has too many commands waiting", {},
                      RetryAfter(*worker)});
  }
}

std::vector<Metrics::DeviceGauge> Service::Gauges() const {
  std::vector<std::shared_ptr<Worker>> workers;
  {
    const std::lock_guard lock(mutex_);
    workers = workers_;
  }
  std::vector<Metrics::DeviceGauge> gauges;
  for (const auto& worker : workers) {
    const DeviceStatus status = worker->Status();
    gauges.push_back({status.config.name, status.queue_length, status.state == "idle" || status.state == "busy"});
  }
  return gauges;
}

std::vector<DeviceReadiness> Service::DeviceStates() const {
  std::vector<std::shared_ptr<Worker>> workers;
  {
    const std::lock_guard lock(mutex_);
    workers = workers_;
  }
  std::vector<DeviceReadiness> states;
  for (const auto& worker : workers) {
    const DeviceStatus status = worker->Status();
    states.push_back({status.config.name, status.state, status.up});
  }
  return states;
}

Retention Service::RetentionLimits() const {
  const std::lock_guard lock(mutex_);
  return retention_;
}

JournalHealth Service::JournalState() const { return journal_.Health(); }

void Service::Stop() {
  stopping_ = true;
  std::vector<std::shared_ptr<Worker>> workers;
  {
    const std::lock_guard lock(mutex_);
    workers = workers_;
    workers.insert(workers.end(), retired_.begin(), retired_.end());
  }
  for (const auto& worker : workers) worker->Stop();
  // Each finishes the command it is sending and answers it.
  for (const auto& worker : workers) worker->Join();
  {
    const std::lock_guard lock(mutex_);
    workers_.clear();
    retired_.clear();
  }
  workers.clear();
  // What the file refused is tried once more; what it still refuses goes to the log, the only
  // place left for it.
  journal_.Retry();
  for (const Entry& entry : journal_.Unrecorded()) {
    Log(Priority::Error, "journal id " + std::to_string(entry.id) + " (key \"" + entry.key + "\", device " +
                             entry.device + ", code " + HexCode(entry.code) + ") was never recorded; it shows \"" +
                             kUnknownStatus + "\" at the next start; the register's result was " + entry.result);
  }
}

}  // namespace mirto::daemon
