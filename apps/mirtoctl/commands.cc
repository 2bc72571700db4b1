/*
 * Carries out what the command line asked for: one command, a stream of commands, a search, the
 * code tables or a decoded log. Results go to standard output, diagnostics to standard error. In
 * the two command modes a Device is opened once, registered with the StopWatch while commands run
 * and released before it is destroyed; a Reporter prints the outcomes and tallies the exit status.
 * The error indicator of stdout is shared state: once it is set, RunMany starts no further command
 * and WithOutput adds the failure to the status.
 */
#include "commands.h"

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "code_json.h"
#include "command_code_text.h"
#include "exit_status.h"
#include "found_json.h"
#include "input_lines.h"
#include "result_output.h"
#include "run_line.h"
#include "shown_text.h"
#include "trace_json.h"

namespace mirto::ctl {
namespace {

using nlohmann::ordered_json;

// Diagnostics in the encoding of the terminal they are for, as the results are.
void Say(const std::string& text, TextEncoding encoding = TextEncoding::Utf8) {
  // The text comes in as UTF-8 and is converted here, so callers must not pass text that is
  // already converted.
  const std::string line = "mirtoctl: " + FromUtf8(text, encoding) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// One result line, out at once: a caller that waits for it must not wait for a buffer to fill.
// False when it could not be written (SIGPIPE is ignored: a closed pipe is EPIPE here).
bool Print(const std::string& line) {
  // Nothing here clears the error indicator, so after one failure each later call returns false
  // even if its own flush succeeds, and the reason is said only the first time.
  const bool failed_before = std::ferror(stdout) != 0;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) == 0 && !failed_before) return true;
  if (!failed_before) Say(std::string("standard output: ") + std::strerror(errno));
  return false;
}

// A result that could not be written has an exit status of its own, whatever the register did.
bool OutputFailed() { return std::ferror(stdout) != 0; }
// The failure is tallied beside the status instead of replacing it; ExitTally decides which of the
// two weighs more.
ExitStatus WithOutput(ExitStatus status) {
  if (!OutputFailed()) return status;
  ExitTally tally;
  tally.Note(status);
  tally.Note(ExitStatus::kOutputFailed);
  return tally.worst();
}

std::string Where(std::optional<std::uint64_t> line, std::optional<std::uint8_t> code) {
  std::string where;
  if (line) where += "line " + std::to_string(*line) + ": ";
  if (code) where += "command " + HexCode(*code) + ": ";
  return where;
}

// The library's messages name their field already ("field 2: ..."); others get it here.
std::string WithField(const std::string& message, int field) {
  // The colon belongs to the prefix, so for field 2 a message starting with "field 21:" is not
  // taken as named already. A field of 0 or less adds no prefix.
  const std::string prefix = "field " + std::to_string(field) + ":";
  if (field <= 0 || message.rfind(prefix, 0) == 0) return message;
  return prefix + " " + message;
}

std::string EntryText(const LogEntry& entry);

DeviceOptions DeviceOptionsOf(const Options& options) {
  DeviceOptions device;
  if (!options.devices.empty()) {
    device.path = options.devices.front();
  } else {
    device.port_number = options.port.value_or(kDefaultPort);  // MIRTO_COMn, looked up at every exchange
  }
  device.speed_code = options.speed_code;
  device.timeout_ticks = options.timeout_ticks;
  device.log_path = options.log_path;
  device.lenient = options.lenient;
  // The sink owns copies of both settings, since it is called during exchanges, after this
  // function has returned. JSON is kept in UTF-8 whatever the text encoding.
  if (options.trace) {
    // From the library as the exchange goes, in the shape of `mirtoctl log`'s lines.
    device.log_sink = [json = options.json, encoding = options.encoding](const LogEntry& entry) {
      Say(json ? apps::TraceEntryJson(entry).dump() : EntryText(entry), json ? TextEncoding::Utf8 : encoding);
    };
  }
  return device;
}

std::string DeviceName(const DeviceOptions& device) {
  return device.path.empty() ? "COM" + std::to_string(device.port_number) : device.path;
}

// The device of the options, or the exit status when the options cannot make one (said on
// stderr): a log that cannot be opened is not the device's fault.
std::variant<Device, ExitStatus> OpenDevice(const Options& options) {
  const DeviceOptions device_options = DeviceOptionsOf(options);
  std::variant<Device, DeviceError> opened = Device::Open(device_options);
  if (auto* error = std::get_if<DeviceError>(&opened)) {
    if (error->kind == DeviceError::Kind::Log) {
      Say(error->message, options.encoding);
      return ExitStatus::kLogFailed;
    }
    Say(DeviceName(device_options) + ": " + error->message, options.encoding);
    return ExitStatus::kNoDevice;
  }
  // The Device is moved out to the caller here, so its address may be given to the StopWatch only
  // once the caller holds it.
  return std::move(std::get<Device>(opened));
}

// Prints one command's outcome and says what it means for the exit status.
class Reporter {
 public:
  explicit Reporter(const Options& options) : options_(options) {}

  // For input that is turned down. --quiet does not silence the reason, and a line still goes to
  // standard output, so that results stay in step with the input lines.
  void Refused(const Refusal& refusal, std::optional<std::uint64_t> line) {
    Say(Where(line, refusal.code) + WithField(refusal.reason, refusal.field), options_.encoding);
    Print(options_.json ? JsonRefusal(refusal, line) : TextRefusal());
    tally_.Note(ExitStatus::kUsage);
  }

  // --quiet drops the reason and the warning, but neither the result line nor the note to the
  // tally.
  void Done(const CommandResult& result, std::optional<std::uint64_t> line) {
    const ExitStatus status = StatusOf(result);
    if (status != ExitStatus::kOk && !options_.quiet) Say(Where(line, result.code) + ReasonOf(result), options_.encoding);
    // Beside an answer that stands: the closing handshake did not end as it should.
    if (!result.warning.empty() && !options_.quiet) Say(Where(line, result.code) + result.warning, options_.encoding);
    // A lost result is reported in spite of --quiet. The text form is made in UTF-8 there because
    // Say converts it; using options_.encoding would convert it twice.
    if (!Print(options_.json ? JsonResult(result, line) : TextResult(result, options_.encoding))) {
      // The command went out: its result must not be lost with the output.
      Say(Where(line, result.code) + "sent; its result could not be written to standard output: " +
              (options_.json ? JsonResult(result, line) : TextResult(result, TextEncoding::Utf8)),
          options_.encoding);
    }
    // Only the command's own outcome is noted; a failed write is added at the end by WithOutput.
    tally_.Note(status);
  }

  void Outcome(std::variant<CommandResult, InputError>&& outcome, std::uint8_t code,
               std::optional<std::uint64_t> line) {
    if (auto* refused = std::get_if<InputError>(&outcome)) {
      Refused(Refusal{code, refused->message, refused->field}, line);
    } else {
      Done(std::get<CommandResult>(outcome), line);
    }
  }

  [[nodiscard]] ExitStatus status() const { return tally_.worst(); }

 private:
  const Options& options_;
  ExitTally tally_;
};

// Builds the compact request column: a text of 4 bytes and a number of 2 give "t4,n2", a field
// whose width the register decides is "v", and no fields give "-".
std::string RequestText(const CodeInfo& info) {
  if (info.request.empty()) return "-";
  std::string text;
  for (const FieldInfo& field : info.request) {
    if (!text.empty()) text += ',';
    text += field.sized_by_register ? std::string("v") : (field.text ? "t" : "n") + std::to_string(field.width);
  }
  return text;
}

std::string AnswerText(const CodeInfo& info) { return info.answer_layout.empty() ? "-" : info.answer_layout; }

// An event leaves early with its record number and text. For the rest the parts follow in fixed
// order: record number, arrow, kind, code, error, check, bytes; code and error only when present.
std::string EntryText(const LogEntry& entry) {
  std::string text = std::to_string(entry.record) + " ";
  if (entry.kind == LogEntry::Kind::Event) return text + ".. " + entry.text;
  text += entry.direction == LogEntry::Direction::ToRegister ? "-> " : "<- ";
  text += apps::KindName(entry.kind);
  const bool block = entry.kind == LogEntry::Kind::RequestBlock || entry.kind == LogEntry::Kind::AnswerBlock;
  if (entry.code) text += " code " + HexCode(*entry.code);
  if (entry.error_code) text += " error " + HexCode(*entry.error_code);
  // check_ok has three states: good, bad, or unset, which reads "no check byte". Entries that are
  // not blocks skip this part.
  if (block) text += entry.check_ok ? (*entry.check_ok ? " check good" : " check bad") : " no check byte";
  text += ": " + apps::HexBytes(entry.bytes);
  return text;
}

}  // namespace

// The code and the encoding of the fields are tested before the device is opened, so a typing
// mistake there opens neither port nor log. The first bad field ends the run.
ExitStatus RunOne(const Options& options, StopWatch& stops) {
  const auto code_read = apps::ReadCommandCode(options.code);
  if (const auto* refused = std::get_if<std::string>(&code_read)) {
    Say(*refused);
    return ExitStatus::kUsage;
  }
  const std::optional<std::uint8_t> code = std::get<std::uint8_t>(code_read);
  Reporter report(options);
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < options.fields.size(); ++i) {
    const std::string& field = options.fields[i];
    const int number = static_cast<int>(i + 1);
    if (options.encoding == TextEncoding::Utf8) {
      // The offset counts from 0 and the message from 1: offset 0 is shown as byte 1. Code page
      // 866 input is converted without such a test.
      if (const std::optional<std::size_t> bad = InvalidUtf8At(field)) {
        report.Refused(Refusal{code, "not UTF-8 (byte " + std::to_string(*bad + 1) + ")", number}, std::nullopt);
        return report.status();
      }
    }
    fields.push_back(ToUtf8(field, options.encoding));
  }
  std::variant<Device, ExitStatus> opened = OpenDevice(options);
  if (const auto* failed = std::get_if<ExitStatus>(&opened)) return *failed;
  Device* device = &std::get<Device>(opened);
  // Registered first, then tested: with the order reversed, a stop arriving between the two would
  // already have missed the test.
  stops.Watch(device);
  if (stops.stopped()) stops.EndBySignal();
  std::variant<CommandResult, InputError> outcome = device->Execute(*code, std::span<const std::string>(fields));
  // Released while the device still exists, so that the StopWatch is not left with a pointer to a
  // destroyed object.
  stops.Watch(nullptr);
  // Reported before the test for a stop, so a command that was carried out is not left without its
  // result.
  report.Outcome(std::move(outcome), *code, std::nullopt);
  if (stops.stopped()) stops.EndBySignal();
  return WithOutput(report.status());
}

// One Device serves all lines. Commands run inside the splitter's callback, one after the other as
// input arrives; a refused line does not end the run.
ExitStatus RunMany(const Options& options, StopWatch& stops, int input_fd) {
  std::variant<Device, ExitStatus> opened = OpenDevice(options);
  if (const auto* failed = std::get_if<ExitStatus>(&opened)) return *failed;
  Device* device = &std::get<Device>(opened);
  Reporter report(options);
  stops.Watch(device);

  std::uint64_t lost = 0;  // the line whose result could not be written
  const auto run_line = [&](const InputLine& input) {
    // No more commands once a stop came, or once results can no longer be written.
    if (stops.stopped() || OutputFailed()) return;
    // The destructor runs on each way out of the lambda from here on, so the test for lost output
    // need not be repeated at every return. Only the first such line is kept; 0 means none.
    struct NoteLoss {
      std::uint64_t& lost;
      std::uint64_t number;
      ~NoteLoss() {
        if (OutputFailed() && lost == 0) lost = number;
      }
    } note_loss{lost, input.number};
    if (input.too_long) {
      report.Refused(Refusal{std::nullopt,
                             "longer than " + std::to_string(kMaxLineBytes) + " bytes (" +
                                 std::to_string(input.length) + ")",
                             0},
                     input.number);
      return;
    }
    std::variant<RunCommand, LineError> parsed = ParseRunLine(input.text, options.encoding);
    if (auto* error = std::get_if<LineError>(&parsed)) {
      report.Refused(Refusal{error->code, error->message, error->field}, input.number);
      return;
    }
    const RunCommand& command = std::get<RunCommand>(parsed);
    // JSON input brings its fields already separated; the other form goes to the overload that
    // takes one line of text.
    report.Outcome(command.json ? device->Execute(command.code, std::span<const std::string>(command.fields))
                                : device->Execute(command.code, command.line),
                   command.code, input.number);
  };

  // Lives across all reads, because a read can end in the middle of a line.
  LineSplitter lines;
  std::array<char, std::size_t{16} * 1024> buffer{};
  std::array<pollfd, 2> waits{pollfd{input_fd, POLLIN, 0}, pollfd{stops.StopFd(), POLLIN, 0}};
  const nfds_t wait_count = stops.StopFd() >= 0 ? 2 : 1;
  bool at_end = false;
  while (!at_end && !stops.stopped() && !OutputFailed()) {
    if (poll(waits.data(), wait_count, -1) < 0) {
      // Back to the loop's condition, where a stop that interrupted the wait is seen.
      if (errno == EINTR) continue;
      Say(std::string("standard input: ") + std::strerror(errno));
      break;
    }
    // The stop descriptor may be what woke the poll; going on to read could then block on an idle
    // input.
    if (stops.stopped()) break;
    const ssize_t n = read(input_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Say(std::string("standard input: ") + std::strerror(errno));
      report.Refused(Refusal{std::nullopt, "standard input cannot be read", 0}, lines.lines() + 1);
      break;
    }
    if (n == 0) {
      at_end = true;
    } else {
      lines.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), run_line);
    }
  }
  // Only at a true end of input: after a stop or a failed read the rest may be half a line, which
  // must not run as a command.
  if (at_end) lines.Finish(run_line);
  stops.Watch(nullptr);
  if (stops.stopped()) stops.EndBySignal();
  if (lost != 0) Say("line " + std::to_string(lost) + ": its result could not be written; no later line was run");
  return WithOutput(report.status());
}

ExitStatus SearchRegisters(const Options& options, const StopWatch& stops) {
  const bool progress = !options.quiet && isatty(STDERR_FILENO) == 1;
  // Carriage return and ESC[K redraw one terminal line and erase what a longer path left behind;
  // hence progress is shown only when standard error is a terminal.
  const auto show = [](const std::string& path, int speed_code) {
    std::fprintf(stderr, "\rsearching %s at speed code %d ...\033[K", path.c_str(), speed_code);
    std::fflush(stderr);
  };
  // A stop ends the probe under way with its port given back; what was found until then is shown.
  const std::vector<Found> found = Search(std::span<const std::string>(options.devices),
                                          progress ? SearchProgress(show) : SearchProgress(), stops.cancel_flag());
  if (progress) std::fputs("\r\033[K", stderr);
  for (const Found& one : found) {
    if (options.json) {
      // A path may hold bytes that are not UTF-8; the replace handler substitutes them, where the
      // default one would throw.
      Print(apps::FoundJson(one).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    } else {
      Print(one.path + " " + std::to_string(one.speed_code));
    }
  }
  if (stops.stopped()) stops.EndBySignal();
  if (found.empty() && !options.quiet) Say("no register found");
  // Finding nothing counts as a failure, even if --quiet kept the message back.
  return WithOutput(found.empty() ? ExitStatus::kFailed : ExitStatus::kOk);
}

ExitStatus ListCodes(const Options& options) {
  if (!options.code.empty()) {
    const std::optional<std::uint8_t> code = ParseCommandCode(options.code);
    // A malformed code and a well-formed one without an entry end in the same message.
    std::optional<CodeInfo> info = code ? Code(*code) : std::nullopt;
    if (!info) {
      Say("command code " + apps::Shown(options.code) + " is not in the tables");
      return ExitStatus::kUsage;
    }
    if (options.json) {
      Print(apps::CodeJson(*info).dump());
      return WithOutput(ExitStatus::kOk);
    }
    Print("command " + HexCode(info->code));
    Print("request: " + std::to_string(info->request.size()) + (info->request.size() == 1 ? " field" : " fields"));
    int number = 0;
    for (const FieldInfo& field : info->request) {
      std::string what = field.sized_by_register
                             ? "the value, as wide as the register's 0x2E answer says (a number up to 8 bytes, "
                               "else a text)"
                             : (field.text ? "text, " : "number, ") + std::to_string(field.width) +
                                   (field.width == 1 ? " byte" : " bytes");
      Print("  field " + std::to_string(++number) + ": " + what);
    }
    Print("answer: " + AnswerText(*info));
    return WithOutput(ExitStatus::kOk);
  }
  for (const CodeInfo& info : Codes()) {
    if (options.json) {
      Print(apps::CodeJson(info).dump());
    } else {
      std::string request = RequestText(info);
      // Pads to 34 columns so the answers line up; max keeps a longer request whole and only
      // pushes its answer to the right.
      request.resize(std::max<std::size_t>(request.size(), 34), ' ');
      Print(HexCode(info.code) + "  " + request + "  " + AnswerText(info));
    }
  }
  return WithOutput(ExitStatus::kOk);
}

ExitStatus ShowLog(const Options& options) {
  // The log is decoded completely before the first line is printed, so a decoding error yields no
  // partial listing.
  std::variant<std::vector<LogEntry>, std::string> decoded = DecodeLog(options.log_file);
  if (auto* error = std::get_if<std::string>(&decoded)) {
    Say(options.log_file + ": " + *error);
    return ExitStatus::kUsage;
  }
  for (const LogEntry& entry : std::get<std::vector<LogEntry>>(decoded)) {
    Print(options.json ? apps::TraceEntryJson(entry).dump() : EntryText(entry));
  }
  return WithOutput(ExitStatus::kOk);
}

}  // namespace mirto::ctl
