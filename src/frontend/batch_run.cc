#include "frontend/batch_run.h"
#include "frontend/exchange_or_stop.h"

#include <cstdint>
#include <optional>
#include <string>

#include "command/command_execution.h"
#include "codec/hex_digits.h"
#include "frontend/parameter_error.h"
#include "frontend/settings_file.h"
#include "platform/io_error_stop.h"
#include "platform/stop_signals.h"
#include "platform/text_file.h"

namespace mirto::frontend {
namespace {

inline constexpr char kInputName[] = "in.dat";
inline constexpr char kOutputName[] = "out.dat";

struct BatchArguments {
  std::uint8_t port_number;
  std::uint8_t command;
};

[[nodiscard]] std::uint8_t HexDigitOrParameterError(char c) {
  const std::optional<std::uint8_t> value = codec::HexDigitValue(c);
  if (!value) ParameterError();
  return *value;
}

// In this order, and before any file is touched: a wrong command line leaves "in.dat" and
// "out.dat" as they were.
[[nodiscard]] BatchArguments CheckArguments(const std::vector<std::string>& args) {
  if (args.size() < 2) ParameterError();
  const std::string& port = args[0];
  const std::string& code = args[1];
  if (code.size() > 2) ParameterError();
  // The second digit is looked at first; a code of one character has none and fails here.
  const std::uint8_t low = HexDigitOrParameterError(code.size() == 2 ? code[1] : '\0');
  const std::uint8_t high = HexDigitOrParameterError(code[0]);
  // Texts sort by character codes, a beginning before the longer text: "39" passes and means
  // port 3, "40" and "search" do not.
  if (port < "1" || port > "4") ParameterError();
  return {static_cast<std::uint8_t>(port[0] - '0'), static_cast<std::uint8_t>(high * 16 + low)};
}

// A result line in one write, so that a run stopped at any moment keeps every line it finished.
// The line of a command that went out on the line is on the disk before the next one is sent: a
// power cut must not lose the result of a command the register may have carried out. Nothing was
// sent for a port that is not there (3), a speed code out of range (4) or a line too long.
void WriteResultLine(platform::TextWriter& out, std::uint8_t last_result, const std::string& answer, bool sent) {
  std::string line = std::to_string(last_result);
  line += ',';
  line += answer;
  line += "\r\n";
  out.Write(line);
  if (sent) out.SyncData();
}

[[nodiscard]] bool WentOutOnTheLine(std::uint8_t last_result) {
  return last_result == static_cast<std::uint8_t>(link::ExchangeResult::Ok) ||
         last_result == static_cast<std::uint8_t>(link::ExchangeResult::Failed);
}

// A line over 255 characters would be sent cut, as a different request: it is not sent at all.
void ReportLongLine(unsigned line_number) {
  platform::WriteErrorLine(std::string("mirto: ") + kInputName + " line " + std::to_string(line_number) +
                           " is longer than " + std::to_string(platform::kMaxTextLength) +
                           " characters: not sent");
}

// Two runs in one directory would tear "out.dat" between them: the second one stops, touching
// neither file.
[[noreturn]] void StopForAnotherRun() {
  platform::WriteErrorLine(std::string("mirto: another run is using this directory (") + kOutputName + " is locked)");
  platform::IoErrorStop(platform::kAccessDenied);
}

}  // namespace

void RunBatch(const std::vector<std::string>& args, Settings& settings, link::LinkDevices& devices) {
  const BatchArguments arguments = CheckArguments(args);
  settings.PortNumber = arguments.port_number;

  command::CommandSession session{
      .settings = settings,
      .exchange = [&settings, &devices](const link::Frame& request, link::Frame& answer, std::uint8_t port,
            std::uint8_t speed_code) {
        return ExchangeOrStop(request, answer, port, speed_code, settings.Exchange, devices);
      },
      .save_settings = [&settings] { SaveSettings(settings); },
  };

  std::optional<platform::TextWriter> locked_out = platform::TextWriter::OpenExclusive(kOutputName);
  if (!locked_out) StopForAnotherRun();
  platform::TextWriter& out = *locked_out;
  std::optional<platform::TextReader> in = platform::TextReader::Open(kInputName);
  if (!in) {
    platform::CreateEmptyFile(kInputName);
    out.Close();
    return;
  }

  // A stop signal ends the run between two commands: the interrupted command gets no line, the
  // lines before it stay, and the process ends by that signal.
  unsigned line_number = 0;
  while (true) {
    platform::EndIfStopRequested();
    if (in->AtEnd()) break;
    const std::string line = in->ReadLine();
    ++line_number;
    if (in->LastLineCut()) {
      ReportLongLine(line_number);
      WriteResultLine(out, static_cast<std::uint8_t>(link::ExchangeResult::Failed), "", false);
      continue;
    }
    // A failed table query is the line's result; a stop between query and command ends the run.
    const command::LineOutcome outcome = command::ExecuteLine(session, arguments.command, line, [] {
      platform::EndIfStopRequested();
      return true;
    });
    platform::EndIfStopRequested();
    WriteResultLine(out, session.LastResult, outcome.answer, WentOutOnTheLine(session.LastResult));
  }
  in->Close();
  out.Close();
}

}  // namespace mirto::frontend
