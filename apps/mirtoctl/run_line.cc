/*
 * Turns one input line into a command code with its parameters, or into an error with a field
 * number where one field is at fault. ParseRunLine looks at the first byte that is neither space
 * nor tab: a brace or bracket sends the whole line to the JSON reader, anything else to the text
 * reader.
 */
#include "run_line.h"

#include <optional>
#include <string>

#include "command_code_text.h"
#include "command_json.h"

namespace mirto::ctl {
namespace {

std::variant<RunCommand, LineError> ParseTextLine(std::string_view line, TextEncoding encoding) {
  const std::size_t comma = line.find(',');
  const std::string_view code_text = line.substr(0, comma);
  const auto code_read = apps::ReadCommandCode(code_text);
  if (const auto* refused = std::get_if<std::string>(&code_read)) return LineError{*refused, 0, {}};
  const std::uint8_t code = std::get<std::uint8_t>(code_read);
  // Without a comma the whole line is the code and the parameters are empty; "11,30" gives "11"
  // and "30".
  const std::string_view parameters = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
  if (const std::size_t nul = parameters.find('\0'); nul != std::string_view::npos) {
    return LineError{"a NUL byte", FieldAt(parameters, nul), code};
  }
  if (encoding == TextEncoding::Utf8) {
    if (const std::optional<std::size_t> bad = InvalidUtf8At(parameters)) {
      // The byte is counted from 1 at the start of the line: in "11," followed by a bad byte,
      // comma is 2 and *bad is 0, so byte 4 is named. Empty parameters hold no bad byte, so a
      // comma was found here.
      return LineError{"not UTF-8 (byte " + std::to_string(comma + 1 + *bad + 1) + " of the line)",
                       FieldAt(parameters, *bad), code};
    }
  }
  RunCommand command;
  command.code = code;
  command.line = ToUtf8(parameters, encoding);
  return command;
}

// The one reader of a command in JSON, as mirtod reads its bodies.
std::variant<RunCommand, LineError> ParseJsonLine(std::string_view line) {
  std::variant<apps::CommandJson, apps::InputRefusal> read = apps::ReadCommandJson(line, apps::CommandKeys::Command);
  if (auto* refused = std::get_if<apps::InputRefusal>(&read)) {
    return LineError{std::move(refused->reason), refused->field, refused->code};
  }
  apps::CommandJson& json = std::get<apps::CommandJson>(read);
  RunCommand command;
  command.code = json.code;
  command.json = !json.has_line;
  command.line = std::move(json.line);
  command.fields = std::move(json.fields);
  return command;
}

}  // namespace

std::variant<RunCommand, LineError> ParseRunLine(std::string_view line, TextEncoding encoding) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return LineError{"an empty line: no command code", 0, {}};
  if (line[first] == '{' || line[first] == '[') {
    return ParseJsonLine(line);
  }
  return ParseTextLine(line, encoding);
}

}  // namespace mirto::ctl
