#include "run_line.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "json_reading.h"

namespace mirto::ctl {
namespace {

using nlohmann::json;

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

std::string TypeName(const json& value) { return value.type_name(); }

std::variant<RunCommand, LineError> ParseJsonLine(std::string_view line) {
  // nlohmann's text names the byte and what it expected.
  std::string syntax_error;
  std::optional<std::string> duplicate;
  const json object = apps::ReadJson(line, duplicate, &syntax_error);
  if (object.is_discarded()) return LineError{"not valid JSON: " + syntax_error, 0, {}};
  if (duplicate) return LineError{"the key " + Shown(*duplicate) + " is given twice", 0, {}};
  if (!object.is_object()) return LineError{"a JSON line must be one object, not " + TypeName(object), 0, {}};
  for (const auto& item : object.items()) {
    if (item.key() != "code" && item.key() != "fields") {
      return LineError{"unknown key " + Shown(item.key()) + " (the keys are \"code\" and \"fields\")", 0, {}};
    }
  }
  const auto code_item = object.find("code");
  if (code_item == object.end()) return LineError{"\"code\" is missing", 0, {}};
  if (!code_item->is_string()) {
    return LineError{"\"code\" must be a string of one or two hexadecimal digits, not " + TypeName(*code_item), 0, {}};
  }
  const std::string& code_text = code_item->get_ref<const std::string&>();
  const std::optional<std::uint8_t> code = ParseCommandCode(code_text);
  if (!code) return LineError{"command code " + Shown(code_text) + " is not one or two hexadecimal digits", 0, {}};

  RunCommand command;
  command.code = *code;
  command.json = true;
  const auto fields = object.find("fields");
  if (fields == object.end()) return command;
  if (!fields->is_array()) return LineError{"\"fields\" must be an array, not " + TypeName(*fields), 0, code};
  int number = 0;
  for (const json& field : *fields) {
    ++number;
    if (field.is_string()) {
      const std::string& text = field.get_ref<const std::string&>();
      if (text.find('\0') != std::string::npos) return LineError{"a NUL character", number, code};
      command.fields.push_back(text);
    } else if (field.is_number()) {
      command.fields.push_back(field.dump());  // 30 as "30"; the library reads it as any field
    } else {
      return LineError{"must be a string or a number, not " + TypeName(field), number, code};
    }
  }
  return command;
}

}  // namespace

std::variant<RunCommand, LineError> ParseRunLine(std::string_view line, TextEncoding encoding) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return LineError{"an empty line: no command code", 0, {}};
  if (line[first] == '{' || line[first] == '[') {
    // The JSON reader takes a NUL for the end of its input and would not see what follows.
    if (line.find('\0') != std::string_view::npos) return LineError{"a NUL byte in a JSON line", 0, {}};
    return ParseJsonLine(line);
  }
  return ParseTextLine(line, encoding);
}

}  // namespace mirto::ctl
