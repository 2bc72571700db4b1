#include "service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "masking.h"
#include "result_json.h"
#include "stored_trace.h"

namespace mirto::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStaleRetries = 2;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The journal and the requests keep a command code as an int.
std::string HexCode(int code) { return apps::HexCode(static_cast<std::uint8_t>(code & 0xFF)); }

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

// Texts from a register may hold bytes that are not UTF-8; they must not break the journal.
std::string Dump(const nlohmann::ordered_json& json) { return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }

}  // namespace

Outcome Error(int status, std::string error, std::string detail, int retry_after_s) {
  return Outcome{status, {{"error", std::move(error)}, {"detail", std::move(detail)}}, retry_after_s};
}

Outcome Refused(const apps::InputRefusal& refusal, std::string detail) {
  nlohmann::ordered_json body = apps::RefusalJson(refusal);
  body["error"] = "bad request";
  body["detail"] = std::move(detail);
  return Outcome{400, std::move(body), 0};
}

Outcome HealthOutcome(const JournalHealth& journal) {
  nlohmann::ordered_json state = {{"writable", journal.writable}, {"unrecorded", journal.unrecorded}};
  if (!journal.detail.empty()) state["detail"] = journal.detail;
  return Outcome{journal.writable ? 200 : 503,
                 {{"status", journal.writable ? "ok" : (journal.lost ? "journal lost" : "journal not writable")},
                  {"version", Version()},
                  {"journal", std::move(state)}},
                 0};
}

namespace {

// A command the journal could not take is not sent; the answer says why.
Outcome JournalRefusal(const JournalFault& fault, const std::string& key) {
  switch (fault.kind) {
    case JournalFault::Kind::KeyTaken:
      return Error(409, "key in use", "the key \"" + key + "\" is in the journal already");
    case JournalFault::Kind::Lost:
      return Error(503, "journal lost", fault.message + "; the command was not sent");
    case JournalFault::Kind::WriteFailed:
      break;
  }
  return Error(500, "not sent", "the journal cannot record the command (" + fault.message + "); it was not sent");
}

}  // namespace

// For the durability test only: the process dies between the register's answer and the
// completion's commit, which leaves the journal as a power cut that took the completion with it.
constexpr char kCutBeforeCompletionVariable[] = "MIRTOD_TEST_CUT_BEFORE_COMPLETION";

Service::Service(Journal& journal, Metrics& metrics)
    : journal_(journal), metrics_(metrics), cut_before_completion_(std::getenv(kCutBeforeCompletionVariable) != nullptr) {}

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

void Service::Submit(const std::string& device, const std::string& header_key, std::string_view text, Reply reply) {
  auto parsed = ParseCommandBody(text);
  if (const auto* fault = std::get_if<BodyError>(&parsed)) {
    reply(Refused({fault->code, fault->message, fault->field}, fault->message));
    return;
  }
  CommandBody body = std::get<CommandBody>(std::move(parsed));
  if (!header_key.empty()) {
    if (auto fault = KeyFault(header_key)) {
      reply(Error(400, "bad request", *fault));
      return;
    }
    if (!body.key.empty() && body.key != header_key) {
      reply(Error(400, "bad request", "the Idempotency-Key header and \"key\" differ"));
      return;
    }
    body.key = header_key;
  }
  const std::shared_ptr<Worker> worker = Find(device);
  if (!worker) {
    reply(Error(404, "unknown device", "no device is named \"" + device + "\""));
    return;
  }
  const std::string command = "command " + HexCode(body.code);
  const auto info = Code(body.code);
  // Refused before the journal sees them, in the library's words.
  if (!info) {
    const std::string why = "unknown command code 0x" + HexCode(body.code);
    reply(Refused({body.code, why, 0}, command + ": " + why));
    return;
  }
  if (const std::size_t takes = info->request.size(); !body.has_line && body.fields.size() > takes) {
    const std::string why = "too many fields: command 0x" + HexCode(body.code) + " takes " + std::to_string(takes) +
                            ", " + std::to_string(body.fields.size()) + " given";
    reply(Refused({body.code, why, static_cast<int>(takes + 1)}, command + ": " + why));
    return;
  }
  if (stopping_) {
    reply(Error(503, "stopping", "the service is stopping", 5));
    return;
  }
  if (const JournalHealth health = journal_.Health(); health.lost) {
    reply(Error(503, "journal lost", health.detail + "; the command was not sent"));
    return;
  }
  const std::string line = BodyLine(body);
  const std::string key = body.key;
  auto flight = std::make_shared<InFlight>(InFlight{device, body.code, line, {}});
  if (!key.empty()) {
    const std::lock_guard lock(mutex_);
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) {
      InFlight& flight = *it->second;
      if (flight.device != device || flight.code != body.code || flight.line != line) {
        reply(Error(409, "key in use", "the key \"" + key + "\" belongs to another command"));
      } else {
        flight.waiters.push_back(std::move(reply));
      }
      return;
    }
    if (const auto entry = journal_.FindKey(key)) {
      if (entry->device != device || entry->code != body.code || !journal_.SameLine(*entry, line)) {
        reply(Error(409, "key in use", "the key \"" + key + "\" belongs to another command (journal id " +
                                           std::to_string(entry->id) + ")"));
        return;
      }
      if (entry->state == "completed") {
        nlohmann::ordered_json stored = nlohmann::ordered_json::parse(entry->result, nullptr, false);
        // A damaged row must not pass for an answer: the command was sent, its result is lost.
        if (stored.is_discarded() || !stored.is_object() || (!stored.contains("result") && !stored.contains("error"))) {
          Outcome damaged = Error(500, "journal damaged",
                                  "the journal's result of the key \"" + key + "\" (journal id " +
                                      std::to_string(entry->id) +
                                      ") cannot be read; the command was sent and is never sent again: check the "
                                      "register before sending it with a new key");
          damaged.body["key"] = key;
          damaged.body["id"] = entry->id;
          reply(std::move(damaged));
          return;
        }
        // A command journaled without being sent (its deadline had passed) keeps its error status.
        const int status = stored.contains("error") ? stored.value("status", 500) : 200;
        stored["key"] = key;
        stored["id"] = entry->id;
        stored["replay"] = true;
        if (!entry->recorded) stored["recorded"] = false;
        reply(Outcome{status, std::move(stored), 0});
      } else {
        // Left "sending" by a crash, or failed after the register took it: the same for a repeat.
        const nlohmann::ordered_json stored = nlohmann::ordered_json::parse(entry->result, nullptr, false);
        const std::string why = stored.is_object() && stored.contains("reason") && stored["reason"].is_string()
                                    ? "the register took this command and no answer came through (" +
                                          stored["reason"].get<std::string>() + ")"
                                    : "the service stopped while it was sending this command";
        Outcome unknown = Error(409, kUnknownStatus,
                                why + "; it is never sent again: check the register before sending it with a new key");
        unknown.body["key"] = key;
        unknown.body["id"] = entry->id;
        unknown.body["state"] = entry->state;
        reply(std::move(unknown));
      }
      return;
    }
    flight->waiters.push_back(std::move(reply));
    in_flight_[key] = flight;
  } else {
    flight->waiters.push_back(std::move(reply));
  }
  const auto queued = Clock::now();
  const bool posted = worker->Post(
      [this, worker, body, key, line, queued, flight](bool run) { RunCommand(worker, body, key, line, queued, flight, run); },
      queue_limit_.load());
  if (!posted) {
    Finish(key, flight,
           stopping_ ? Error(503, "stopping", "the service is stopping", 5)
                     : Error(503, "queue full",
                             "device \"" + device + "\" has " + std::to_string(queue_limit_.load()) +
                                 " commands waiting",
                             RetryAfter(*worker)));
  }
}

void Service::Finish(const std::string& key, const std::shared_ptr<InFlight>& flight, const Outcome& outcome) {
  std::vector<Reply> waiters;
  {
    const std::lock_guard lock(mutex_);
    if (!key.empty()) {
      if (const auto it = in_flight_.find(key); it != in_flight_.end() && it->second == flight) in_flight_.erase(it);
    }
    waiters = std::move(flight->waiters);
  }
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    Outcome copy = outcome;
    if (i > 0 && copy.status == 200) copy.body["replay"] = true;
    waiters[i](std::move(copy));
  }
}

void Service::RunCommand(const std::shared_ptr<Worker>& worker, const CommandBody& body, const std::string& key,
                         const std::string& line, Clock::time_point queued, const std::shared_ptr<InFlight>& flight,
                         bool run) {
  if (!run) {
    Finish(key, flight, Error(503, "stopping", "the service is stopping; the command was not sent", 5));
    return;
  }
  const int queue_timeout_ms = queue_timeout_ms_;
  if (Clock::now() - queued > std::chrono::milliseconds(queue_timeout_ms)) {
    Finish(key, flight,
           Error(504, "queue timeout",
                 "the command waited longer than " + std::to_string(queue_timeout_ms) +
                     " ms for device \"" + worker->name() + "\" and was not sent"));
    return;
  }
  if (body.expires && NowMs() / 1000 >= *body.expires) {
    FinishExpired(*worker, body, key, line, flight);
    return;
  }
  if (!worker->HasSpeed() && !worker->Search()) {
    Finish(key, flight,
           Error(503, "not found",
                 "no register answered on " + worker->Status().config.path + " at any speed code; the command was "
                 "not sent",
                 5));
    return;
  }
  // Written before the first byte goes out: after a crash this entry says the command may have run.
  const auto id = journal_.BeginSending(key, worker->name(), body.code, line, NowMs());
  if (const auto* fault = std::get_if<JournalFault>(&id)) {
    Finish(key, flight, JournalRefusal(*fault, key));
    return;
  }
  const std::int64_t journal_id = std::get<std::int64_t>(id);
  Worker::Executed executed = worker->Execute(body.code, body.has_line, body.line, body.fields);
  // An answer left over from an exchange cut short (a crash, say) stops the exchange before the
  // request goes out; nothing was sent, so the command may run again, a bounded number of times.
  for (int again = 0; again < kStaleRetries; ++again) {
    const auto* first = std::get_if<CommandResult>(&executed.outcome);
    if (first == nullptr || first->failure != Failure::StaleAnswer) break;
    executed = worker->Execute(body.code, body.has_line, body.line, body.fields);
  }
  if (const auto* refused = std::get_if<InputError>(&executed.outcome)) {
    (void)journal_.Withdraw(journal_id);
    const std::string why = HiddenRefusal(*refused);
    Finish(key, flight, Refused({body.code, why, refused->field}, "command " + HexCode(body.code) + ": " + why));
    return;
  }
  const CommandResult& result = std::get<CommandResult>(executed.outcome);
  nlohmann::ordered_json json = apps::ResultJson(result);
  const std::string result_text = Dump(json);
  const bool may_have_executed = result.outcome == ::mirto::Outcome::MayHaveExecuted;
  if (cut_before_completion_) ::kill(::getpid(), SIGKILL);
  const auto unrecorded = journal_.Complete(journal_id, result_text, executed.trace_json, NowMs(), may_have_executed);
  if (unrecorded) {
    // The client learns the result all the same, and that the journal does not have it yet; the
    // journal holds it in memory and writes it when the file takes writes again.
    Log(Priority::Error, "journal id " + std::to_string(journal_id) + ": the register answered but the journal "
                         "could not record it (" + *unrecorded + "); the result: " + result_text);
  }
  const double seconds = result.ms / 1000.0;
  metrics_.Exchange(worker->name(), static_cast<int>(result.result), seconds, Retries(result));
  mean_exchange_s_ = 0.9 * mean_exchange_s_.load() + 0.1 * seconds;
  json["key"] = key.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(key);
  json["id"] = journal_id;
  json["replay"] = false;
  if (unrecorded) {
    json["recorded"] = false;
    json["journal_error"] = *unrecorded;
  }
  Finish(key, flight, Outcome{200, std::move(json), 0});
}

void Service::FinishExpired(const Worker& worker, const CommandBody& body, const std::string& key,
                            const std::string& line, const std::shared_ptr<InFlight>& flight) {
  Outcome expired = Error(kExpiredStatus, kExpiredError,
                          "the command's deadline (expires " + std::to_string(*body.expires) +
                              ", Unix time) passed before its turn on device \"" + worker.name() + "\"");
  // Journaled, so that a copy of the key sent later gets this answer too, and the journal shows why
  // the command never reached the register.
  const auto id = journal_.BeginSending(key, worker.name(), body.code, line, NowMs());
  if (const auto* fault = std::get_if<JournalFault>(&id)) {
    Finish(key, flight, JournalRefusal(*fault, key));
    return;
  }
  const std::int64_t journal_id = std::get<std::int64_t>(id);
  nlohmann::ordered_json stored = expired.body;
  stored["status"] = kExpiredStatus;
  if (auto error = journal_.Complete(journal_id, Dump(stored), "", NowMs())) {
    Log(Priority::Error, "journal id " + std::to_string(journal_id) + ": " + *error);
  }
  expired.body["id"] = journal_id;
  if (!key.empty()) expired.body["key"] = key;
  Finish(key, flight, expired);
}

namespace {

nlohmann::ordered_json StatusJson(const DeviceStatus& status) {
  nlohmann::ordered_json device = {
      {"name", status.config.name},
      {"path", status.config.path},
      {"speed_code", status.config.speed_code ? nlohmann::ordered_json(*status.config.speed_code) : nlohmann::ordered_json(nullptr)},
      {"state", status.state},
      {"queue_length", status.queue_length},
  };
  if (status.last) {
    nlohmann::ordered_json last = {{"at_ms", status.last->at_ms},
                           {"code", HexCode(status.last->code)},
                           {"result", status.last->result},
                           {"ok", status.last->ok}};
    if (status.last->error_code) last["error_code"] = *status.last->error_code;
    if (!status.last->reason.empty()) last["reason"] = status.last->reason;
    device["last_exchange"] = std::move(last);
  } else {
    device["last_exchange"] = nullptr;
  }
  return device;
}

}  // namespace

void Service::Search(const std::string& device, Reply reply) {
  const std::shared_ptr<Worker> worker = Find(device);
  if (!worker) {
    reply(Error(404, "unknown device", "no device is named \"" + device + "\""));
    return;
  }
  if (stopping_) {
    reply(Error(503, "stopping", "the service is stopping", 5));
    return;
  }
  auto shared = std::make_shared<Reply>(std::move(reply));
  const bool posted = worker->Post(
      [worker, shared](bool run) {
        if (!run) {
          (*shared)(Error(503, "stopping", "the service is stopping", 5));
          return;
        }
        const bool found = worker->Search();
        nlohmann::ordered_json body = StatusJson(worker->Status());
        body["found"] = found;
        (*shared)(Outcome{200, std::move(body), 0});
      },
      queue_limit_.load());
  if (!posted) {
    (*shared)(Error(503, "queue full", "device \"" + device + "\" has too many commands waiting", RetryAfter(*worker)));
  }
}

nlohmann::ordered_json Service::Devices() const {
  std::vector<std::shared_ptr<Worker>> workers;
  {
    const std::lock_guard lock(mutex_);
    workers = workers_;
  }
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& worker : workers) devices.push_back(StatusJson(worker->Status()));
  return {{"devices", std::move(devices)}};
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

nlohmann::ordered_json Service::EntryJson(const Entry& entry, bool with_trace) {
  nlohmann::ordered_json json = {
      {"id", entry.id},
      {"key", entry.key.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(entry.key)},
      {"device", entry.device},
      {"code", HexCode(entry.code)},
      {"line", entry.line},
      {"state", entry.state},
      {"created_ms", entry.created_ms},
  };
  if (entry.state == "unknown") json["status"] = kUnknownStatus;
  if (!entry.recorded) json["recorded"] = false;
  if (entry.completed_ms != 0) json["completed_ms"] = entry.completed_ms;
  const nlohmann::ordered_json result = nlohmann::ordered_json::parse(entry.result, nullptr, false);
  json["result"] = result.is_discarded() ? nlohmann::ordered_json(nullptr) : result;
  if (with_trace) {
    json["trace"] = StoredTrace(entry.trace);
  }
  return json;
}

std::optional<nlohmann::ordered_json> Service::Command(const std::string& key) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) {
      // Sending already when the journal has it; else still in the queue.
      if (auto entry = journal_.FindKey(key)) return EntryJson(*entry, true);
      return nlohmann::ordered_json{{"key", key},
                            {"device", it->second->device},
                            {"code", HexCode(it->second->code)},
                            {"line", HiddenLine(it->second->line)},
                            {"state", "queued"}};
    }
  }
  if (auto entry = journal_.FindKey(key)) return EntryJson(*entry, true);
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> Service::JournalEntry(std::int64_t id) {
  if (auto entry = journal_.FindId(id)) return EntryJson(*entry, true);
  return std::nullopt;
}

nlohmann::ordered_json Service::JournalPage(std::int64_t since, int limit) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Entry& entry : journal_.List(since, limit)) entries.push_back(EntryJson(entry, false));
  return {{"entries", std::move(entries)}, {"last_id", journal_.LastId()}};
}

nlohmann::ordered_json Service::JournalSearch(JournalQuery query) {
  const int limit = query.limit;
  if (query.before) ++query.limit;  // one more tells whether an older page follows
  std::vector<Entry> found = journal_.Page(query);
  nlohmann::ordered_json next_before = nullptr;
  if (query.before && found.size() > static_cast<std::size_t>(limit)) {
    found.resize(static_cast<std::size_t>(limit));
    next_before = found.back().id;
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Entry& entry : found) entries.push_back(EntryJson(entry, false));
  nlohmann::ordered_json page = {{"entries", std::move(entries)}, {"last_id", journal_.LastId()}};
  if (query.before) page["next_before"] = next_before;
  return page;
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
