#include "frontend/batch_run.h"

#include <cstdint>
#include <optional>
#include <string>

#include "codec/command_execution.h"
#include "codec/hex_digits.h"
#include "frontend/parameter_error.h"
#include "frontend/settings_file.h"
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
void WriteResultLine(platform::TextWriter& out, std::uint8_t last_result, const std::string& answer) {
  std::string line = std::to_string(last_result);
  line += ',';
  line += answer;
  line += "\r\n";
  out.Write(line);
}

}  // namespace

void RunBatch(const std::vector<std::string>& args, link::Settings& settings, link::LinkDevices& devices) {
  const BatchArguments arguments = CheckArguments(args);
  settings.PortNumber = arguments.port_number;

  codec::CommandSession session{
      .settings = settings,
      .exchange = [&settings, &devices](link::Frame& frame, std::uint8_t port, std::uint8_t speed_code) {
        return link::Exchange(frame, port, speed_code, settings, devices);
      },
      .save_settings = [&settings] { SaveSettings(settings); },
  };

  platform::TextWriter out = platform::TextWriter::Open(kOutputName, platform::TextWriter::Mode::Create);
  std::optional<platform::TextReader> in = platform::TextReader::Open(kInputName);
  if (!in) {
    platform::CreateEmptyFile(kInputName);
    out.Close();
    return;
  }

  // A stop signal ends the run between two commands: the interrupted command gets no line, the
  // lines before it stay, and the process ends by that signal.
  while (true) {
    platform::EndIfStopRequested();
    if (in->AtEnd()) break;
    const std::string line = in->ReadLine();
    if (codec::NeedsFieldStructureQuery(arguments.command)) {
      (void)codec::ExecuteCommand(session, codec::kFieldStructureQuery, codec::DropThirdField(line));
      platform::EndIfStopRequested();
    }
    const std::string answer = codec::ExecuteCommand(session, arguments.command, line);
    platform::EndIfStopRequested();
    WriteResultLine(out, session.LastResult, answer);
  }
  in->Close();
  out.Close();
}

}  // namespace mirto::frontend
