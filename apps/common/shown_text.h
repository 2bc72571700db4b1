// A text from outside (a command line, a JSON value, a line of input) inside a message: quoted,
// cut to 40 bytes at a character boundary ("..." after the quote), and with control bytes, '"',
// '\' and bytes that are not UTF-8 as \xNN escapes, so that no input reaches a terminal, a log or
// a JSON reader raw.
#pragma once

#include <string>
#include <string_view>

namespace mirto::apps {

[[nodiscard]] std::string Shown(std::string_view text);
// A message that may quote input by itself (a JSON reader's): whole, with control bytes and bytes
// that are not UTF-8 as \xNN.
[[nodiscard]] std::string Escaped(std::string_view text);

}  // namespace mirto::apps
