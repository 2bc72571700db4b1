#include "command_body.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "json_reading.h"
#include "mirto/mirto.hpp"

namespace mirto::daemon {
namespace {

constexpr std::size_t kMaxFields = 256;

// A line or field goes to the register as one line of text: no line ends, no NUL.
bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> KeyFault(std::string_view key) {
  if (key.empty()) return "the idempotency key is empty";
  if (key.size() > kMaxKeyLength) return "the idempotency key is longer than 128 characters";
  for (const char c : key) {
    if (c < 0x21 || c > 0x7E) return "the idempotency key takes printable ASCII characters only";
  }
  return std::nullopt;
}

std::variant<CommandBody, BodyError> ParseCommandBody(std::string_view text) {
  std::optional<std::string> duplicate;
  const nlohmann::json json = apps::ReadJson(text, duplicate);
  if (json.is_discarded()) return BodyError{"the body is not JSON"};
  if (duplicate) return BodyError{"the member \"" + *duplicate + "\" is given twice"};
  if (!json.is_object()) return BodyError{"the body must be a JSON object"};
  CommandBody body;
  bool has_code = false;
  bool has_fields = false;
  for (const auto& [name, value] : json.items()) {
    if (name == "code") {
      const std::string* text = value.get_ptr<const std::string*>();
      const std::optional<std::uint8_t> code = text != nullptr ? ParseCommandCode(*text) : std::nullopt;
      if (!code) return BodyError{"\"code\" must be a string of one or two hex digits, e.g. \"11\""};
      body.code = *code;
      has_code = true;
    } else if (name == "line") {
      const std::string* line = value.get_ptr<const std::string*>();
      if (line == nullptr) return BodyError{"\"line\" must be a string"};
      if (HoldsLineBreak(*line)) return BodyError{"\"line\" must not hold a line end or NUL"};
      body.line = *line;
      body.has_line = true;
    } else if (name == "fields") {
      if (!value.is_array()) return BodyError{"\"fields\" must be an array"};
      if (value.size() > kMaxFields) return BodyError{"\"fields\" has more than 256 items"};
      int index = 0;
      for (const nlohmann::json& field : value) {
        ++index;
        const std::string where = "field " + std::to_string(index) + ": ";
        if (field.is_number_integer()) {
          body.fields.push_back(field.is_number_unsigned() ? std::to_string(field.get<std::uint64_t>())
                                                           : std::to_string(field.get<std::int64_t>()));
        } else if (const std::string* string = field.get_ptr<const std::string*>()) {
          if (HoldsLineBreak(*string)) return BodyError{where + "must not hold a line end or NUL"};
          body.fields.push_back(*string);
        } else {
          return BodyError{where + "must be an integer or a string"};
        }
      }
      has_fields = true;
    } else if (name == "key") {
      const std::string* key = value.get_ptr<const std::string*>();
      if (key == nullptr) return BodyError{"\"key\" must be a string"};
      if (auto fault = KeyFault(*key)) return BodyError{*fault};
      body.key = *key;
    } else if (name == "expires") {
      // JSON reads every integer that is not negative as unsigned.
      constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kLatest) {
        return BodyError{"\"expires\" must be Unix time in whole seconds, e.g. 1798675200"};
      }
      body.expires = value.get<std::int64_t>();
    } else {
      return BodyError{"unknown member \"" + name + "\""};
    }
  }
  if (!has_code) return BodyError{"\"code\" is missing"};
  if (has_fields && body.has_line) return BodyError{"give \"fields\" or \"line\", not both"};
  return body;
}

std::string BodyLine(const CommandBody& body) {
  if (body.has_line) return body.line;
  return LineFromFields(body.fields);
}

}  // namespace mirto::daemon
