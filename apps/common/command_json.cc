/*
 * Reads a command from JSON in two steps: ReadCommandJson parses the text and refuses a NUL, bad
 * syntax or a repeated key, then ReadCommandObject checks the parsed value and fills a
 * CommandJson. The code is read before the other keys, so that every refusal after it can carry
 * the code. The first fault found ends the reading, and no partly filled command is returned.
 */
#include "command_json.h"

#include <limits>

#include "command_code_text.h"
#include "json_reading.h"
#include "mirto/mirto.hpp"
#include "shown_text.h"

namespace mirto::apps {
namespace {

using nlohmann::json;

// A line or field goes to the register as one line of text: no line ends, no NUL.
bool HoldsLineBreak(std::string_view text) {
  // The length 3 is needed because the literal begins with a NUL: measured as a C string it would
  // be empty and match nothing.
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

std::string KeysText(CommandKeys keys) {
  return keys == CommandKeys::Service ? R"("code", "fields", "line", "key" and "expires")"
                                      : R"("code", "fields" and "line")";
}

}  // namespace

std::optional<std::string> KeyFault(std::string_view key) {
  if (key.empty()) return "the idempotency key is empty";
  if (key.size() > kMaxKeyLength) return "the idempotency key is longer than 128 characters";
  for (const char c : key) {
    // Bytes from 0x80 up fail on either kind of char: negative where it is signed, above 0x7E
    // where it is unsigned. A space (0x20) is refused too.
    if (c < 0x21 || c > 0x7E) return "the idempotency key takes printable ASCII characters only";
  }
  return std::nullopt;
}

std::variant<CommandJson, InputRefusal> ReadCommandJson(std::string_view text, CommandKeys keys) {
  // The JSON reader would take a NUL for the end of its input and not see what follows.
  if (text.find('\0') != std::string_view::npos) return InputRefusal{{}, "a NUL byte in the JSON text", 0};
  std::string syntax_error;
  std::optional<std::string> duplicate;
  const json object = ReadJson(text, duplicate, &syntax_error);
  // Tested before the duplicate, since a repeated key may have been noted before the parser met
  // the syntax error.
  if (object.is_discarded()) return InputRefusal{{}, "not valid JSON: " + syntax_error, 0};
  if (duplicate) return InputRefusal{{}, "the key " + Shown(*duplicate) + " is given twice", 0};
  return ReadCommandObject(object, keys);
}

std::variant<CommandJson, InputRefusal> ReadCommandObject(const nlohmann::json& object, CommandKeys keys) {
  if (!object.is_object()) {
    return InputRefusal{{}, std::string("a JSON command must be one object, not ") + object.type_name(), 0};
  }
  const auto code_item = object.find("code");
  if (code_item == object.end()) return InputRefusal{{}, "\"code\" is missing", 0};
  if (!code_item->is_string()) {
    return InputRefusal{{},
                        std::string("\"code\" must be a string of one or two hexadecimal digits, e.g. \"11\", not ") +
                            code_item->type_name(),
                        0};
  }
  const auto code_read = ReadCommandCode(code_item->get_ref<const std::string&>());
  if (const auto* refused = std::get_if<std::string>(&code_read)) return InputRefusal{{}, *refused, 0};
  const std::optional<std::uint8_t> code = std::get<std::uint8_t>(code_read);

  CommandJson command;
  command.code = *code;
  // For faults found once the code is known; field stays 0 unless one item of "fields" is at
  // fault.
  const auto refuse = [&code](std::string reason, int field = 0) { return InputRefusal{code, std::move(reason), field}; };
  bool has_fields = false;
  for (const auto& [name, value] : object.items()) {
    if (name == "code") continue;
    if (name == "line") {
      const std::string* line = value.get_ptr<const std::string*>();
      if (line == nullptr) return refuse(std::string("\"line\" must be a string, not ") + value.type_name());
      if (HoldsLineBreak(*line)) return refuse("\"line\" must not hold a line end or NUL");
      command.line = *line;
      command.has_line = true;
    } else if (name == "fields") {
      if (!value.is_array()) return refuse(std::string("\"fields\" must be an array, not ") + value.type_name());
      // Checked before any item is copied; 256 items pass, 257 do not.
      if (value.size() > kMaxFields) return refuse("\"fields\" has more than 256 items");
      int number = 0;
      for (const json& field : value) {
        ++number;
        const std::string where = "field " + std::to_string(number) + ": ";
        // An integer that does not fit 64 bits is read by nlohmann as a float, so it ends in the
        // refusal below.
        if (field.is_number_integer()) {
          // The two kinds are read apart to keep their digits: 18446744073709551615 taken as
          // int64_t would become -1.
          command.fields.push_back(field.is_number_unsigned() ? std::to_string(field.get<std::uint64_t>())
                                                              : std::to_string(field.get<std::int64_t>()));
        } else if (const std::string* string = field.get_ptr<const std::string*>()) {
          if (HoldsLineBreak(*string)) return refuse(where + "must not hold a line end or NUL", number);
          command.fields.push_back(*string);
        } else {
          return refuse(where + "must be an integer or a string, not " + field.type_name() +
                            (field.is_number_float() ? " (a fraction goes as a string: \"1.5\")" : ""),
                        number);
        }
      }
      has_fields = true;
    } else if (keys == CommandKeys::Service && name == "key") {
      const std::string* key = value.get_ptr<const std::string*>();
      if (key == nullptr) return refuse(std::string("\"key\" must be a string, not ") + value.type_name());
      if (auto fault = KeyFault(*key)) return refuse(*fault);
      command.key = *key;
    } else if (keys == CommandKeys::Service && name == "expires") {
      // JSON reads every integer that is not negative as unsigned.
      constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // -1, 1.5 and "5" fail the first test; the second keeps the conversion to int64_t below
      // within its range.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kLatest) {
        return refuse("\"expires\" must be Unix time in whole seconds, e.g. 1798675200");
      }
      command.expires = value.get<std::int64_t>();
    } else {
      return refuse("unknown key " + Shown(name) + " (the keys are " + KeysText(keys) + ")");
    }
  }
  // Tested on the flag and not on the vector, so that "fields": [] beside "line" is refused as
  // well. With neither key the command passes as the fields form with no fields.
  if (has_fields && command.has_line) return refuse("give \"fields\" or \"line\", not both");
  return command;
}

}  // namespace mirto::apps
