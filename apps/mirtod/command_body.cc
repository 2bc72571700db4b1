#include "command_body.h"

#include "mirto/mirto.hpp"

namespace mirto::daemon {

std::variant<CommandBody, BodyError> ParseCommandBody(std::string_view text) {
  std::variant<apps::CommandJson, apps::InputRefusal> read = apps::ReadCommandJson(text, apps::CommandKeys::Service);
  if (auto* refused = std::get_if<apps::InputRefusal>(&read)) {
    return BodyError{std::move(refused->reason), refused->field, refused->code};
  }
  return std::get<apps::CommandJson>(std::move(read));
}

std::string BodyLine(const CommandBody& body) {
  if (body.has_line) return body.line;
  return LineFromFields(body.fields);
}

}  // namespace mirto::daemon
