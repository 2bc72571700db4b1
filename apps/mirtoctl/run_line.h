// One input line of `mirtoctl run`, in either of its two forms:
//   CODE,field,field...                       the in.dat syntax with the command code in front:
//                                             "11,30"; "/" escapes the next character, as in.dat
//   {"code": "11", "fields": [30, "text"]}    a JSON object, read as mirtod reads a command body
//                                             (command_json.h): each field whole, an integer or a
//                                             string; or {"code": "11", "line": "30"}
// The command code is one or two hexadecimal digits in both. Only the line's own syntax is checked
// here (the code, NUL bytes, UTF-8, JSON); the fields themselves are judged by the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirto/mirto.hpp"
#include "text_encoding.h"

namespace mirto::ctl {

struct RunCommand {
  std::uint8_t code = 0;
  bool json = false;                // the JSON form with "fields"
  std::string line;                 // else the parameter line, UTF-8
  std::vector<std::string> fields;  // the fields, UTF-8
};

struct LineError {
  std::string message;               // what is wrong, without the line or field number
  int field = 0;                     // 1-based; 0 when the line as a whole is wrong
  std::optional<std::uint8_t> code;  // the command, when it could be read
};

// The library's readers of a command code and of a parameter line's fields.
using mirto::FieldAt;
using mirto::ParseCommandCode;

// `encoding` is that of a text-form line; JSON is UTF-8 always.
[[nodiscard]] std::variant<RunCommand, LineError> ParseRunLine(std::string_view line, TextEncoding encoding);

}  // namespace mirto::ctl
