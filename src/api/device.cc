// Device: one command from a UTF-8 parameter line to a decoded answer, as the batch run runs one
// line of in.dat, over the same command execution, exchange and port.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "api/failure_reason.h"
#include "api/input_rules.h"
#include "codec/answer_decoding.h"
#include "codec/command_execution.h"
#include "codec/hex_digits.h"
#include "codec/request_tables.h"
#include "link/exchange.h"
#include "mirto/mirto.hpp"
#include "platform/cp866_utf8.h"
#include "platform/port_table.h"
#include "platform/serial_tty.h"
#include "platform/tick_clock.h"

namespace mirto {
namespace {

constexpr int kLastSpeedCode = 6;
constexpr int kMaxTimeoutTicks = 255;

std::optional<DeviceError> CheckLogPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // The exchange appends to it; a log that cannot be had is refused now, not mid-exchange.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return DeviceError{"cannot open the exchange log " + path + ": " + std::strerror(errno)};
  close(fd);
  return std::nullopt;
}

std::optional<DeviceError> CheckOptions(const DeviceOptions& options) {
  if (options.path.empty() && (options.port_number < 1 || options.port_number > platform::kPortCount)) {
    return DeviceError{"no device: give a path or a port number 1..4"};
  }
  if (options.speed_code < 0 || options.speed_code > kLastSpeedCode) {
    return DeviceError{"speed code " + std::to_string(options.speed_code) + " out of range (0..6)"};
  }
  if (options.timeout_ticks < 0 || options.timeout_ticks > kMaxTimeoutTicks) {
    return DeviceError{"time-out " + std::to_string(options.timeout_ticks) + " ticks out of range (0..255)"};
  }
  return CheckLogPath(options.log_path);
}

AnswerField Typed(const codec::AnswerValue& value) {
  switch (value.kind) {
    case codec::AnswerValue::Kind::Number:
      return value.number;
    case codec::AnswerValue::Kind::Empty:
      return std::monostate{};
    case codec::AnswerValue::Kind::Text:
    case codec::AnswerValue::Kind::Pair:
      break;
  }
  return platform::Cp866ToUtf8(value.text);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

struct Device::State {
  explicit State(DeviceOptions opened)
      : options(std::move(opened)),
        devices{port, clock, options.log_path},
        session{settings, [this](link::Frame& frame, std::uint8_t port_number, std::uint8_t speed_code) {
                  return link::Exchange(frame, port_number, speed_code, settings, devices, &report);
                }, {}} {
    settings.SpeedCode = static_cast<std::uint8_t>(options.speed_code);
    settings.TimeoutTicks = static_cast<std::uint8_t>(options.timeout_ticks);
    settings.PortNumber = static_cast<std::uint8_t>(options.path.empty() ? options.port_number : 0);
    settings.LogEnabled = !options.log_path.empty();
    port.UseDevicePath(options.path);
    port.UseCancelFlag(&cancel);
  }

  [[nodiscard]] std::string DeviceName() const {
    if (!options.path.empty()) return options.path;
    std::string name = "COM" + std::to_string(options.port_number);
    if (const auto path = platform::PortDevicePath(static_cast<std::uint8_t>(options.port_number))) {
      name += " (" + *path + ")";
    }
    return name;
  }

  // One command through the command execution; fills the result's outcome, not its timing.
  void Run(std::uint8_t code, const std::string& line, CommandResult& result) {
    const std::string answer = codec::ExecuteCommand(session, code, line);
    result.result = static_cast<ExchangeResult>(session.LastResult);
    if (result.result == ExchangeResult::Ok) {
      std::uint8_t field_structure = session.FieldStructure;  // decoding again must not change it
      const codec::DecodedAnswer decoded = codec::DecodeAnswer(session.LastAnswer, field_structure);
      result.error_code = decoded.error_code;
      result.answer_line = platform::Cp866ToUtf8(answer);
      result.fields.clear();
      for (const codec::AnswerValue& value : decoded.fields) result.fields.push_back(Typed(value));
      result.reason.clear();
      result.failure = Failure::None;
    } else {
      const api::Reason reason = api::ReasonOf({
          .result = static_cast<link::ExchangeResult>(session.LastResult),
          .report = report,
          .open_failure = port.open_failure(),
          .lock_holder = port.lock_holder(),
          .device = DeviceName(),
          .speed_code = settings.SpeedCode,
          .cancelled = cancel.load(),
      });
      result.failure = reason.failure;
      result.reason = reason.text;
    }
    // A successful 0x14 changes the speed code and time-out, as it changes mirtof.cfg's.
    options.speed_code = settings.SpeedCode;
    options.timeout_ticks = settings.TimeoutTicks;
  }

  DeviceOptions options;
  link::Settings settings;
  platform::SerialTty port;
  platform::TickClock clock;
  link::LinkDevices devices;
  link::ExchangeReport report;
  std::atomic<bool> cancel{false};
  codec::CommandSession session;
};

std::variant<Device, DeviceError> Device::Open(DeviceOptions options) {
  if (auto error = CheckOptions(options)) return *error;
  return Device(std::make_unique<State>(std::move(options)));
}

Device::Device(std::unique_ptr<State> state) : state_(std::move(state)) {}
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

const DeviceOptions& Device::options() const { return state_->options; }

void Device::Cancel() { state_->cancel.store(true); }

std::optional<DeviceError> Device::SetTimeoutTicks(int ticks) {
  if (ticks < 0 || ticks > kMaxTimeoutTicks) {
    return DeviceError{"time-out " + std::to_string(ticks) + " ticks out of range (0..255)"};
  }
  state_->options.timeout_ticks = ticks;
  state_->settings.TimeoutTicks = static_cast<std::uint8_t>(ticks);
  return std::nullopt;
}

std::optional<DeviceError> Device::SetLog(std::string path) {
  if (auto error = CheckLogPath(path)) return error;
  state_->options.log_path = path;
  state_->devices.log_path = path;
  state_->settings.LogEnabled = !path.empty();
  return std::nullopt;
}

std::variant<CommandResult, InputError> Device::Execute(std::uint8_t code, std::span<const std::string> fields) {
  if (!state_->options.lenient && codec::RequestCount(code) != 0) {
    const std::size_t allowed =
        codec::RequestFieldList(code).size() + (code == codec::kWriteTableField ? 1 : 0);
    if (fields.size() > allowed) {
      return InputError{"too many fields: command 0x" + codec::HexByte(code) + " takes " + std::to_string(allowed) +
                            ", " + std::to_string(fields.size()) + " given",
                        static_cast<int>(allowed + 1)};
    }
  }
  return Execute(code, LineFromFields(fields));
}

std::variant<CommandResult, InputError> Device::Execute(std::uint8_t code, std::string_view utf8_line) {
  State& s = *state_;
  s.cancel.store(false);

  auto converted = platform::Utf8ToCp866(utf8_line);
  if (const auto* failure = std::get_if<platform::Utf8Failure>(&converted)) {
    const int field = api::FieldAt(utf8_line, failure->offset);
    if (failure->code_point == 0) return InputError{"field " + std::to_string(field) + ": not valid UTF-8", field};
    char code_point[16];
    std::snprintf(code_point, sizeof code_point, "U+%04X", static_cast<unsigned>(failure->code_point));
    return InputError{"field " + std::to_string(field) + ": " + code_point +
                          " is not a character the register can hold (code page 866)",
                      field};
  }
  const std::string line = std::move(std::get<std::string>(converted));
  if (line.size() > api::kMaxLineLength) {
    return InputError{"the line is " + std::to_string(line.size()) + " characters long, at most " +
                          std::to_string(api::kMaxLineLength),
                      0};
  }
  const bool strict = !s.options.lenient;
  if (strict) {
    if (auto error = api::CheckStrict(code, line, std::nullopt)) return *error;
  }

  CommandResult result;
  result.code = code;
  const auto start = std::chrono::steady_clock::now();
  if (codec::NeedsFieldStructureQuery(code)) {
    CommandResult query;
    s.Run(codec::kFieldStructureQuery, codec::DropThirdField(line), query);
    if (strict && code == codec::kWriteTableField) {
      // The value's width is what the register just said; without it the value cannot be checked.
      if (!query.ok()) {
        result.result = query.result;
        result.failure = query.failure;
        result.reason = "field size query 0x2E: " + query.reason;
        result.ms = MillisecondsSince(start);
        return result;
      }
      if (query.error_code.value_or(0) != 0) {
        result.result = ExchangeResult::Failed;
        result.failure = Failure::Other;
        result.error_code = query.error_code;
        result.reason = "field size query 0x2E: the register answered error code 0x" + codec::HexByte(*query.error_code);
        result.ms = MillisecondsSince(start);
        return result;
      }
      if (auto error = api::CheckTableValue(line, s.session.FieldStructure)) return *error;
    }
    if (s.cancel.load()) {
      result.failure = Failure::Cancelled;
      result.reason = "cancelled";
      result.ms = MillisecondsSince(start);
      return result;
    }
  }
  s.Run(code, line, result);
  result.ms = MillisecondsSince(start);
  return result;
}

}  // namespace mirto
