#include "batch_run.h"
#include "command_device.h"
#include "error_stop.h"
#include "file_or_stop.h"

#include <cstdint>
#include <optional>
#include <string>

#include "parameter_error.h"
#include "settings_file.h"
#include "io_error_stop.h"
#include "stop_signals.h"
#include "files/text_file.h"
#include "mirto/mirto.hpp"

namespace mirto::frontend {
namespace {

inline constexpr char kInputName[] = "in.dat";
inline constexpr char kOutputName[] = "out.dat";

struct BatchArguments {
  std::uint8_t port_number;
  std::uint8_t command;
};

// In this order, and before any file is touched: a wrong command line leaves "in.dat" and
// "out.dat" as they were.
[[nodiscard]] BatchArguments CheckArguments(const std::vector<std::string>& args) {
  if (args.size() < 2) ParameterError();
  const std::string& port = args[0];
  const std::string& code = args[1];
  // Two hexadecimal digits, no fewer: a code of one character fails here.
  const std::optional<std::uint8_t> command = code.size() == 2 ? ParseCommandCode(code) : std::nullopt;
  if (!command) ParameterError();
  // Texts sort by character codes, a beginning before the longer text: "39" passes and means
  // port 3, "40" and "search" do not.
  if (port < "1" || port > "4") ParameterError();
  return {static_cast<std::uint8_t>(port[0] - '0'), *command};
}

// A result line in one write, so that a run stopped at any moment keeps every line it finished.
// The line of a command that went out on the line is on the disk before the next one is sent: a
// power cut must not lose the result of a command the register may have carried out. Nothing was
// sent for a port that is not there (3), a speed code out of range (4) or a line too long.
void WriteResultLine(files::TextWriter& out, ExchangeResult result, const std::string& answer, bool sent) {
  std::string line = std::to_string(static_cast<int>(result));
  line += ',';
  line += answer;
  line += "\r\n";
  StopIfFailed(out.TryWrite(line));
  if (sent) StopIfFailed(out.TrySyncData());
}

[[nodiscard]] bool WentOutOnTheLine(ExchangeResult result) {
  return result == ExchangeResult::Ok || result == ExchangeResult::Failed;
}

// What the run does with one command's outcome before its line is written: a changed speed code
// goes to the configuration file first (also when a stop signal came meanwhile, since the register
// already works at the new one); a log that could not be written is the error stop. A stop signal
// ends the run here when the command never reached the register; one that did (the exchange
// finished despite the stop) gets its line first.
void SettleOutcome(const CommandResult& result, const Device& device, Settings& settings) {
  if (result.exchange_parameters_changed) {
    settings.SpeedCode = static_cast<std::uint8_t>(device.options().speed_code);
    settings.Exchange.TimeoutTicks = static_cast<std::uint8_t>(device.options().timeout_ticks);
    SaveSettings(settings);
  }
  StopIfLogFailed(result);
  if (result.outcome == Outcome::NotSent) EndIfStopRequested();
}

// A line over 255 characters would be sent cut, as a different request: it is not sent at all.
void ReportLongLine(unsigned line_number) {
  WriteErrorLine(std::string("mirto: ") + kInputName + " line " + std::to_string(line_number) +
                           " is longer than " + std::to_string(files::kMaxTextLength) +
                           " characters: not sent");
}

// Two runs in one directory would tear "out.dat" between them: the second one stops, touching
// neither file.
[[noreturn]] void StopForAnotherRun() {
  WriteErrorLine(std::string("mirto: another run is using this directory (") + kOutputName + " is locked)");
  IoErrorStop(kAccessDenied);
}

}  // namespace

void RunBatch(const std::vector<std::string>& args, Settings& settings, const PortAndClock& devices) {
  const BatchArguments arguments = CheckArguments(args);
  settings.PortNumber = arguments.port_number;

  Device device = OpenCommandDevice(settings, devices, settings.PortNumber, settings.SpeedCode);
  // A stop signal cancels the command under way; one that comes between the run's look at its
  // flag and the next Execute keeps that command's request back.
  const CancelledOnStop cancelled_on_stop(device);

  std::optional<files::TextWriter> locked_out =
      ValueOrStop(files::TextWriter::TryOpenExclusive(kOutputName, StopFlag()));
  if (!locked_out) StopForAnotherRun();
  files::TextWriter& out = *locked_out;
  std::optional<files::TextReader> in =
      ValueOrStop(files::TextReader::TryOpen(kInputName, files::kMaxTextLength, StopFlag()));
  if (!in) {
    StopIfFailed(files::TryCreateEmptyFile(kInputName));
    StopIfFailed(out.TryClose());
    return;
  }

  // A stop signal ends the run between two commands: an interrupted command that never reached
  // the register gets no line, one that did gets its line, the lines before it stay, and the
  // process ends by that signal.
  unsigned line_number = 0;
  while (true) {
    EndIfStopRequested();
    const bool at_end = in->AtEnd();
    StopIfFailed(in->Failure());
    if (at_end) break;
    const std::string line = in->ReadLine();
    ++line_number;
    if (in->LastLineCut()) {
      ReportLongLine(line_number);
      WriteResultLine(out, ExchangeResult::Failed, "", false);
      continue;
    }
    // A failed table query is the line's result; a stop between query and command ends the run.
    const std::variant<CommandResult, InputError> executed = device.Execute(arguments.command, line);
    if (std::holds_alternative<InputError>(executed)) {  // not reached: a line is at most 255 bytes
      WriteResultLine(out, ExchangeResult::Failed, "", false);
      continue;
    }
    const CommandResult& result = std::get<CommandResult>(executed);
    SettleOutcome(result, device, settings);
    WriteResultLine(out, result.result, result.answer_line,
                    WentOutOnTheLine(result.result));
  }
  StopIfFailed(in->TryClose());
  StopIfFailed(out.TryClose());
}

}  // namespace mirto::frontend
