// Device: one command from a UTF-8 parameter line to a decoded answer, as the batch run runs one
// line of in.dat, over the same command execution, exchange and port.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "api/failure_reason.h"
#include "api/input_rules.h"
#include "api/log_entries.h"
#include "api/path_nul.h"
#include "codec/answer_decoding.h"
#include "codec/answer_fit.h"
#include "command/command_execution.h"
#include "codec/hex_digits.h"
#include "codec/request_tables.h"
#include "link/exchange.h"
#include "mirto/mirto.hpp"
#include "mirto/port.hpp"
#include "platform/cp866_utf8.h"
#include "platform/port_table.h"
#include "platform/serial_tty.h"
#include "platform/tick_clock.h"

namespace mirto {
namespace {


// An empty path means no log and passes. Otherwise the file is opened for appending, which creates
// it when absent and leaves what it holds, and is closed again at once. O_NOCTTY keeps a path that
// names a terminal from becoming the process's controlling terminal.
std::optional<DeviceError> CheckLogPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // The exchange appends to it; a log that cannot be had is refused now, not mid-exchange.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    return DeviceError{"cannot open the exchange log " + path + ": " + std::strerror(errno), DeviceError::Kind::Log};
  }
  close(fd);
  return std::nullopt;
}

// A speed code outside the API's range, refused.
std::optional<DeviceError> SpeedCodeRefused(int speed_code) {
  if (speed_code >= kFirstSpeedCode && speed_code <= kLastSpeedCode) return std::nullopt;
  return DeviceError{"speed code " + std::to_string(speed_code) + " out of range (" + std::to_string(kFirstSpeedCode) +
                     ".." + std::to_string(kLastSpeedCode) + ")"};
}

// A time-out outside 0..kMaxTimeoutTicks, refused.
DeviceError TimeoutOutOfRange(int ticks) {
  return DeviceError{"time-out " + std::to_string(ticks) + " ticks out of range (0.." +
                     std::to_string(kMaxTimeoutTicks) + ")"};
}

// Returns the first rule broken, or nothing. The log path comes last because checking it can
// create the file, so options refused for another reason leave no new file behind.
std::optional<DeviceError> CheckOptions(const DeviceOptions& options, SpeedCodeCheck check) {
  if (api::HoldsNul(options.path)) return DeviceError{"the device path holds a NUL character"};
  if (api::HoldsNul(options.log_path)) {
    return DeviceError{"the exchange log's path holds a NUL character", DeviceError::Kind::Log};
  }
  // The port number matters only without a path; with one it may hold anything, and State sets the
  // exchange's port number to 0.
  if (options.path.empty() && (options.port_number < kFirstPortNumber || options.port_number > kLastPortNumber)) {
    return DeviceError{"no device: give a path or a port number " + std::to_string(kFirstPortNumber) + ".." +
                       std::to_string(kLastPortNumber)};
  }
  if (check == SpeedCodeCheck::InRange) {
    if (auto refused = SpeedCodeRefused(options.speed_code)) return refused;
  }
  // Applies under either check, since State narrows the code to one byte: 256 would turn into 0
  // there.
  if (options.speed_code < 0 || options.speed_code > 255) return DeviceError{"speed code out of range (0..255)"};
  if (options.timeout_ticks < 0 || options.timeout_ticks > kMaxTimeoutTicks) return TimeoutOutOfRange(options.timeout_ticks);
  if (options.lock_wait_ms < 0) return DeviceError{"lock wait " + std::to_string(options.lock_wait_ms) + " ms below 0"};
  // A caller may put off the test of the log, in which case a path that cannot be opened shows
  // only when an exchange writes to it.
  if (!options.log_checked_at_open) return std::nullopt;
  return CheckLogPath(options.log_path);
}

// The register's text in the caller's encoding.
std::string Text(const std::string& cp866, TextEncoding encoding) {
  return encoding == TextEncoding::Cp866 ? cp866 : platform::Cp866ToUtf8(cp866);
}

// Numbers and empty fields return from inside the switch. Text and pairs leave it and share the
// conversion to the caller's encoding at the end.
AnswerField Typed(const codec::AnswerValue& value, TextEncoding encoding) {
  switch (value.kind) {
    case codec::AnswerValue::Kind::Number:
      return value.number;
    case codec::AnswerValue::Kind::Empty:
      return std::monostate{};
    case codec::AnswerValue::Kind::Text:
    case codec::AnswerValue::Kind::Pair:
      break;
  }
  return Text(value.text, encoding);
}

// The public operation is the platform's, value for value, so that `mirto` can turn it back.
static_assert(static_cast<int>(LogError::Operation::Open) == static_cast<int>(files::FileOp::Open) &&
              static_cast<int>(LogError::Operation::Create) == static_cast<int>(files::FileOp::Create) &&
              static_cast<int>(LogError::Operation::Read) == static_cast<int>(files::FileOp::Read) &&
              static_cast<int>(LogError::Operation::Write) == static_cast<int>(files::FileOp::Write) &&
              static_cast<int>(LogError::Operation::Close) == static_cast<int>(files::FileOp::Close));

// The cast of the operation holds only while the assertions above do; a new operation needs its
// value in both enums and a line there.
LogError LogErrorOf(const files::FileError& failure) {
  return LogError{failure.file, static_cast<LogError::Operation>(failure.op), failure.errno_value};
}

// Uses the steady clock, so a change of the system's time during a command does not distort the
// duration.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The port as the exchange sees it: asked to stop as soon as Cancel is called, whatever the port is.
class CancellablePort final : public Port {
 public:
  // Keeps references only: the port and the flag must outlive this wrapper. State declares its
  // flag before the wrapper for that reason.
  CancellablePort(Port& port, const std::atomic<bool>& cancel) : port_(port), cancel_(cancel) {}
  [[nodiscard]] bool Open(std::uint8_t port_number, std::uint8_t speed_code) override {
    // The flag is read first, so after a Cancel the port underneath is not opened at all and its
    // record of the last open failure is not renewed. ReasonOf therefore looks at the cancel
    // before it looks at that record.
    return !cancel_.load() && port_.Open(port_number, speed_code);
  }
  void Close() override { port_.Close(); }
  void SendByte(std::uint8_t b) override { port_.SendByte(b); }
  void Drain() override { port_.Drain(); }
  [[nodiscard]] std::optional<std::uint8_t> PollByte() override { return port_.PollByte(); }
  void AwaitInput(std::chrono::microseconds at_most) override { port_.AwaitInput(at_most); }
  [[nodiscard]] bool Lost() const override { return port_.Lost(); }
  [[nodiscard]] bool StopAsked() const override { return cancel_.load() || port_.StopAsked(); }

 private:
  Port& port_;
  const std::atomic<bool>& cancel_;
};

// Everything a Device owns, at one fixed address. The session's callbacks, the exchange settings
// and the wrapped port hold pointers or references into this object, so it is neither copied nor
// moved; a Device moves by handing over its unique_ptr. The options are what the caller sees and
// `settings` is what the exchange uses, and the setters and Fill keep the two in step.
struct Device::State {
  // `tty` is the port when it is the real one: it knows why an open failed and is told to cancel.
  State(DeviceOptions opened, Port& port, Clock& clock, platform::SerialTty* tty)
      : options(std::move(opened)),
        tty(tty),
        guarded(port, cancel),
        devices{guarded, clock},
        session{settings,
                [this](const link::Frame& request, link::Frame& answer, std::uint8_t port_number,
                       std::uint8_t speed_code) {
                  // Each exchange gets the same report object, which Fill reads once the command
                  // is over. The settings are read at the time of the call, so a value changed by
                  // a setter counts from the next exchange.
                  return link::Exchange(request, answer, port_number, speed_code, settings.Exchange, devices, &report,
                                        codec::AnswerFitsRequest);
                },
                [this] { parameters_changed = true; }} {
    // CheckOptions has already kept the speed code, the time-out and, when there is no path, the
    // port number within range, so these narrowing casts lose nothing.
    settings.SpeedCode = static_cast<std::uint8_t>(options.speed_code);
    settings.Exchange.TimeoutTicks = static_cast<std::uint8_t>(options.timeout_ticks);
    settings.PortNumber = static_cast<std::uint8_t>(options.path.empty() ? options.port_number : 0);
    settings.Exchange.LogEnabled = !options.log_path.empty();
    settings.Exchange.LogPath = options.log_path;
    settings.Exchange.LogCancel = &cancel;
    settings.Exchange.BeforeRequest = [this] { return PassGate(); };
    UseSink();
    if (tty != nullptr) {
      tty->UseDevicePath(options.path);
      // The tty gets the flag itself, not only through the wrapper, because its open can wait for
      // another process's lock and a Cancel has to end that wait too.
      tty->UseCancelFlag(&cancel);
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The exchange's lines go to the entry builder only when someone takes the entries.
  void UseSink() {
    // Cleared first, so that taking the caller's sink away also stops the lines. The entry builder
    // looks up options.log_sink at each entry, so a new sink needs no new builder.
    settings.Exchange.LogSink = {};
    if (options.log_sink) settings.Exchange.LogSink = [this](const link::LogLine& line) { entries.Add(line); };
  }

  // The caller's gate, once per Execute; a closed one stops whatever else the Execute would send.
  bool PassGate() {
    // The exchange marks the gate as passed before the gate has answered. A table command makes
    // two exchanges, the 0x2E query and the command itself, and the second one finds the mark and
    // does not ask again.
    if (!gate || std::exchange(gate_passed, true)) return true;
    if (gate()) return true;
    // A closed gate has to raise the cancel flag as well: the mark is already set, so a second
    // request in the same Execute would be let through here, and only the flag holds it back.
    cancel.store(true);
    return false;
  }

  // The name used in messages: the path when there is one, else for port 3 "COM3", followed by the
  // device path in brackets when the port table has one.
  [[nodiscard]] std::string DeviceName() const {
    if (!options.path.empty()) return options.path;
    std::string name = "COM" + std::to_string(options.port_number);
    if (const auto path = platform::PortDevicePath(static_cast<std::uint8_t>(options.port_number))) {
      name += " (" + *path + ")";
    }
    return name;
  }

  // The result from the session after the command execution, not its timing. `query_failed`:
  // the 0x2E query before a table command failed, so the command itself was not sent.
  void Fill(const std::string& answer, bool query_failed, CommandResult& result) {
    // The session's result is carried over by value, so the public enum and the link's must number
    // their results alike.
    result.result = static_cast<ExchangeResult>(session.LastResult);
    if (result.result == ExchangeResult::Ok) {
      const codec::DecodedAnswer& decoded = session.LastDecoded;
      result.error_code = decoded.error_code;
      result.answer_line = Text(answer, options.encoding);
      result.fields.clear();
      for (const codec::AnswerValue& value : decoded.fields) result.fields.push_back(Typed(value, options.encoding));
      result.reason.clear();
      result.failure = Failure::None;
      result.outcome = Outcome::Answered;
      result.warning = api::ClosingWarning(report, DeviceName());
    } else {
      // Read once, so that the whole reason rests on one view of the flag even if another thread
      // cancels meanwhile.
      const bool cancelled = cancel.load();
      // With a caller's own port there is no tty to ask. A failed open then counts as a port not
      // present, with no system error and no lock holder.
      const api::Reason reason = api::ReasonOf({
          .result = result.result,
          .report = report,
          .open_failure = tty != nullptr ? tty->open_failure() : platform::OpenFailure::NotPresent,
          .open_error = tty != nullptr ? tty->open_error() : 0,
          .lock_holder = tty != nullptr ? tty->lock_holder() : std::nullopt,
          .device = DeviceName(),
          .speed_code = settings.SpeedCode,
          .cancelled = cancelled,
      });
      result.failure = reason.failure;
      result.reason = reason.text;
      // Not sent is the starting point, raised only when the report says the command may have run.
      // After a failed query the report speaks of the query, so it must not raise the outcome of a
      // command that was never sent.
      result.outcome = Outcome::NotSent;
      if (!query_failed && report.outcome == link::ExchangeOutcome::MayHaveExecuted) {
        result.outcome = Outcome::MayHaveExecuted;
        result.reason += api::kMayHaveExecuted;
      }
      // A cancel is result 1 wherever it falls, the wait for the device included.
      if (reason.failure == Failure::Cancelled) result.result = ExchangeResult::Failed;
      // Kept beside the reason's text so that a caller can get the file, the operation and the
      // errno value without parsing the message.
      if (report.log_failure) result.log_error = LogErrorOf(*report.log_failure);
    }
    result.counts = static_cast<const ExchangeCounts&>(report);  // the report's counts, as they are
    result.exchange_parameters_changed = parameters_changed;
    // A successful 0x14 changes the speed code and time-out, as it changes mirtof.cfg's.
    options.speed_code = settings.SpeedCode;
    options.timeout_ticks = settings.Exchange.TimeoutTicks;
  }

  // Order matters in these members: they are built from top to bottom and destroyed from bottom to
  // top. The owned port and clock stand above the wrapper, the devices and the session, so they
  // are still there while those are torn down, and `cancel` stands above all that points to it.
  DeviceOptions options;
  std::unique_ptr<platform::SerialTty> owned_tty;
  std::unique_ptr<platform::TickClock> owned_clock;
  platform::SerialTty* tty;
  // Atomic because Cancel sets it from another thread, or from a signal handler, while Execute
  // runs.
  std::atomic<bool> cancel{false};
  CancellablePort guarded;
  command::CommandSettings settings;
  link::LinkDevices devices;
  link::ExchangeReport report;
  RequestGate gate;
  // Cleared at the start of each Execute, so the gate is asked anew for each command.
  bool gate_passed = false;         // in this Execute
  bool parameters_changed = false;  // by the last Execute's 0x14
  bool fields_counted = false;      // the fields came one by one and their number is checked
  command::CommandSession session;
  api::LogEntryBuilder entries{[this](const LogEntry& entry) {
    if (options.log_sink) options.log_sink(entry);
  }};
};

// Opens over the real serial port. The lock wait is read before the options are moved away. State
// takes plain references to the tty and the clock first and their ownership afterwards; moving a
// unique_ptr leaves the object where it is, so the references stay good.
std::variant<Device, DeviceError> OpenDevice(DeviceOptions options, SpeedCodeCheck check) {
  if (auto error = CheckOptions(options, check)) return *error;
  auto tty = std::make_unique<platform::SerialTty>(std::chrono::milliseconds(options.lock_wait_ms));
  auto clock = std::make_unique<platform::TickClock>();
  auto state = std::make_unique<Device::State>(std::move(options), *tty, *clock, tty.get());
  state->owned_tty = std::move(tty);
  state->owned_clock = std::move(clock);
  return Device(std::move(state));
}

// Opens over the caller's port and clock, which stay the caller's and must outlive the Device. The
// null tty turns off whatever only the real port has: the device path, the lock wait and the open
// failure's details.
std::variant<Device, DeviceError> OpenDevice(DeviceOptions options, Port& port, Clock& clock,
                                             SpeedCodeCheck check) {
  if (auto error = CheckOptions(options, check)) return *error;
  return Device(std::make_unique<Device::State>(std::move(options), port, clock, nullptr));
}

std::variant<Device, DeviceError> Device::Open(DeviceOptions options) {
  return OpenDevice(std::move(options), SpeedCodeCheck::InRange);
}

Device::Device(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because State is complete only in this file. A Device that has been moved from
// has no State, and calling any other method on it would dereference null.
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

// The reference is to the live options: later setters, and a command 0x14 that succeeds, show
// through it.
const DeviceOptions& Device::options() const { return state_->options; }

// Sets a flag and takes no lock, so it can be called while another thread is inside Execute. It
// applies to the command under way, since the next Execute clears the flag when it starts.
void Device::Cancel() { state_->cancel.store(true); }

// For the child process after a fork: the tty is told, and a cancel that was pending at the fork
// does not carry over into the child.
void Device::ForgetAfterFork() {
  if (state_->tty != nullptr) state_->tty->ForgetAfterFork();
  state_->cancel.store(false);
}

// Sets both copies. With only the option set the exchange would keep the old time-out, and the
// next Execute would write that old value back over the option.
std::optional<DeviceError> Device::SetTimeoutTicks(int ticks) {
  if (ticks < 0 || ticks > kMaxTimeoutTicks) return TimeoutOutOfRange(ticks);
  state_->options.timeout_ticks = ticks;
  state_->settings.Exchange.TimeoutTicks = static_cast<std::uint8_t>(ticks);
  return std::nullopt;
}

// The path is tested before anything changes, so after an error the former log stays in use. An
// empty path turns the log off. Unlike opening a Device, this tests the file whatever
// log_checked_at_open says.
std::optional<DeviceError> Device::SetLog(std::string path) {
  if (api::HoldsNul(path)) {
    return DeviceError{"the exchange log's path holds a NUL character", DeviceError::Kind::Log};
  }
  if (auto error = CheckLogPath(path)) return error;
  state_->settings.Exchange.LogEnabled = !path.empty();
  // Copied here before the next line moves it; the other way round the exchange would be left with
  // a moved-from path.
  state_->settings.Exchange.LogPath = path;
  state_->options.log_path = std::move(path);
  return std::nullopt;
}

void Device::SetLogSink(LogSink sink) {
  state_->options.log_sink = std::move(sink);
  // Has to follow the assignment, as UseSink decides by the sink stored in the options.
  state_->UseSink();
}

// An empty gate lets each request pass.
void Device::SetRequestGate(RequestGate gate) { state_->gate = std::move(gate); }

void Device::SetLenient(bool lenient) { state_->options.lenient = lenient; }

std::optional<DeviceError> Device::SetSpeedCode(int speed_code) {
  if (auto refused = SpeedCodeRefused(speed_code)) return refused;
  state_->options.speed_code = speed_code;
  state_->settings.SpeedCode = static_cast<std::uint8_t>(speed_code);
  return std::nullopt;
}

void Device::SetLockWait(int milliseconds) {
  state_->options.lock_wait_ms = milliseconds;
  if (state_->tty != nullptr) state_->tty->SetLockWait(std::chrono::milliseconds(milliseconds));
}

// Checks the number of fields and leaves the rest to the line form. A lenient Device skips the
// check, and so does a code with no known request, which has no count to compare with. The error
// points at the first field too many or the first one missing: for a command of 3 fields, 5 given
// points at field 4 and 1 given at field 2.
std::variant<CommandResult, InputError> Device::Execute(std::uint8_t code, std::span<const std::string> fields) {
  if (!state_->options.lenient && codec::RequestCount(code) != 0) {
    const std::size_t allowed = codec::RequestFieldCount(code);
    if (fields.size() > allowed) {
      return InputError{"too many fields: command 0x" + codec::HexByte(code) + " takes " + std::to_string(allowed) +
                            ", " + std::to_string(fields.size()) + " given",
                        static_cast<int>(allowed + 1)};
    }
    if (fields.size() < allowed) {
      return InputError{"too few fields: command 0x" + codec::HexByte(code) + " takes " + std::to_string(allowed) +
                            ", " + std::to_string(fields.size()) + " given",
                        static_cast<int>(fields.size() + 1)};
    }
  }
  // Counted here: one empty field joins into an empty line, which the line's own count reads as none.
  state_->fields_counted = true;
  return Execute(code, LineFromFields(fields));
}

// Refuses what it can from the line alone, in the order encoding, length, strict rules, before
// anything is sent. An InputError means that the caller's command was not sent, though a table
// command's query may have been; whatever happens on the port comes back as a CommandResult.
std::variant<CommandResult, InputError> Device::Execute(std::uint8_t code, std::string_view given_line) {
  State& s = *state_;
  s.cancel.store(false);
  s.gate_passed = false;
  s.parameters_changed = false;
  // Taken and cleared in one step, ahead of the early returns, so a refused line does not leave
  // the mark set for a later call that passes a line directly.
  const bool fields_counted = std::exchange(s.fields_counted, false);

  // Starts as the line unchanged, which is already the result for a caller that works in code page
  // 866.
  std::variant<std::string, platform::Utf8Failure> converted = std::string(given_line);
  if (s.options.encoding == TextEncoding::Utf8) converted = platform::Utf8ToCp866(given_line);
  if (const auto* failure = std::get_if<platform::Utf8Failure>(&converted)) {
    // The offset counts bytes of the line as given, so the field is looked up there and not in a
    // converted copy.
    const int field = api::FieldAt(given_line, failure->offset);
    // Code point 0 marks bytes that are not UTF-8 at all. Otherwise the character is valid but has
    // no place in the code page, and the message names it, for example as U+20AC.
    if (failure->code_point == 0) {
      return InputError{"field " + std::to_string(field) + ": not valid UTF-8", field, InputError::Kind::NotUtf8};
    }
    char code_point[16];
    std::snprintf(code_point, sizeof code_point, "U+%04X", static_cast<unsigned>(failure->code_point));
    return InputError{"field " + std::to_string(field) + ": " + code_point +
                          " is not a character the register can hold (code page 866)",
                      field, InputError::Kind::NotInCodePage};
  }
  const std::string line = std::move(std::get<std::string>(converted));
  // Measured after the conversion, where each character is one byte: a Cyrillic letter counts once
  // here, though it takes two bytes in UTF-8.
  if (line.size() > api::kMaxLineLength) {
    return InputError{"the line is " + std::to_string(line.size()) + " characters long, at most " +
                          std::to_string(api::kMaxLineLength),
                      0, InputError::Kind::LineTooLong};
  }
  const bool strict = !s.options.lenient;
  if (strict) {
    if (auto error = api::CheckStrict(code, line, std::nullopt, fields_counted)) return *error;
  }

  CommandResult result;
  result.code = code;
  const auto start = std::chrono::steady_clock::now();
  std::optional<InputError> refused;
  // After a table command's query: the strict rules check 0x1E's value against the size the
  // register just reported, and a Cancel in between keeps the command back.
  const auto between = [&]() -> bool {
    if (strict && code == codec::kWriteTableField) {
      const link::Frame& query = s.session.LastAnswer;
      // The error code is read only when the answer's first byte says there are at least two bytes
      // after it; a shorter answer counts as having no error.
      const std::uint8_t error_code = query[0] >= 2 ? query[2] : 0;
      if (error_code != 0) {  // no size said: the value cannot be checked
        result.failure = Failure::Other;
        result.error_code = error_code;
        result.reason = "field size query 0x2E: the register answered error code 0x" + codec::HexByte(error_code);
        return false;
      }
      // The callback can only say yes or no, so the error is kept outside it and returned once
      // ExecuteLine is back.
      refused = api::CheckTableValue(line, s.session.FieldStructure);
      if (refused) return false;
    }
    // A Cancel (also from a front end's signal handler).
    if (s.cancel.load()) {
      result.failure = Failure::Cancelled;
      result.reason = "cancelled";
      return false;
    }
    return true;
  };
  s.entries.StartOver();
  const command::LineOutcome outcome = command::ExecuteLine(s.session, code, line, between);
  // Comes before the return for a refused value, because by then the query has been on the line
  // and its entries still have to reach the sink.
  s.entries.Finish();
  if (refused) return *refused;
  // Fill runs only when the callback did not hold the command back. Otherwise the reason is
  // already in the result, and Fill would replace it with one drawn from the query's exchange.
  if (!outcome.held_back) {
    s.Fill(outcome.answer, outcome.query_failed, result);
    // Without the register's word on the field's size the command was not sent.
    if (outcome.query_failed) result.reason = "field size query 0x2E: " + result.reason;
  } else {
    result.counts = static_cast<const ExchangeCounts&>(s.report);  // the query's: it went on the line
  }
  // Covers the whole command: the query, the caller's gate and any wait for the port count as
  // well.
  result.ms = MillisecondsSince(start);
  return result;
}

}  // namespace mirto
