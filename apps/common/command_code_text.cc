/*
 * Reads a command code through ParseCommandCode and turns its empty result into a message that
 * quotes the text.
 */
#include "command_code_text.h"

#include <optional>

#include "mirto/mirto.hpp"
#include "shown_text.h"

namespace mirto::apps {

std::variant<std::uint8_t, std::string> ReadCommandCode(std::string_view text) {
  if (const std::optional<std::uint8_t> code = ParseCommandCode(text)) return *code;
  return "command code " + Shown(text) + " is not one or two hexadecimal digits";
}

}  // namespace mirto::apps
