#include "run_line.h"

#include <optional>
#include <string>

#include "command_json.h"

namespace mirto::ctl {
namespace {

// A text shown in a message: quoted, cut, and with control bytes and invalid UTF-8 as escapes, so
// no input can reach the terminal raw.
std::string Shown(std::string_view text) {
  constexpr std::size_t kShownBytes = 40;
  std::string out = "\"";
  const bool cut = text.size() > kShownBytes;
  const std::string_view head = text.substr(0, kShownBytes);
  std::size_t at = 0;
  while (at < head.size()) {
    const auto byte = static_cast<unsigned char>(head[at]);
    const std::optional<std::size_t> bad = InvalidUtf8At(head.substr(at, byte < 0x80 ? 1 : 4));
    if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\' || (byte >= 0x80 && bad && *bad == 0)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
      ++at;
      continue;
    }
    std::size_t length = 1;
    if (byte >= 0xF0) length = 4;
    else if (byte >= 0xE0) length = 3;
    else if (byte >= 0xC0) length = 2;
    if (at + length > head.size()) break;  // a character cut by the limit
    out.append(head.substr(at, length));
    at += length;
  }
  out += '"';
  if (cut) out += "...";
  return out;
}

std::variant<RunCommand, LineError> ParseTextLine(std::string_view line, TextEncoding encoding) {
  const std::size_t comma = line.find(',');
  const std::string_view code_text = line.substr(0, comma);
  const std::optional<std::uint8_t> code = ParseCommandCode(code_text);
  if (!code) return LineError{"command code " + Shown(code_text) + " is not one or two hexadecimal digits", 0, {}};
  const std::string_view parameters = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
  if (const std::size_t nul = parameters.find('\0'); nul != std::string_view::npos) {
    return LineError{"a NUL byte", FieldAt(parameters, nul), code};
  }
  if (encoding == TextEncoding::Utf8) {
    if (const std::optional<std::size_t> bad = InvalidUtf8At(parameters)) {
      return LineError{"not UTF-8 (byte " + std::to_string(comma + 1 + *bad + 1) + " of the line)",
                       FieldAt(parameters, *bad), code};
    }
  }
  RunCommand command;
  command.code = *code;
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
