/*
 * Turns the text of a command request into one command, a batch or a refusal. ParseCommandRequest
 * parses the JSON once and picks the path by its shape: an array or an object with "commands" goes
 * to ReadBatch, everything else to the single command reader. Refusals come at two levels: a fault
 * in the batch's own form refuses it whole, while a fault inside one command takes that command's
 * place in the list. Nothing is kept between calls.
 */
#include "command_body.h"

#include "json_reading.h"
#include "mirto/mirto.hpp"

namespace mirto::daemon {
namespace {

BodyError ErrorOf(apps::InputRefusal refused) {
  return BodyError{std::move(refused.reason), refused.field, refused.code};
}

std::variant<CommandBatch, BodyError> ReadBatch(const nlohmann::json& items, bool stop_on_failure) {
  if (items.empty()) return BodyError{"a batch holds at least one command"};
  // The size is checked before a command is read; 101 items are refused with too_many set, so that
  // a caller can tell this refusal from the others.
  if (items.size() > kMaxBatchCommands) {
    return BodyError{"a batch holds at most " + std::to_string(kMaxBatchCommands) + " commands, this one " +
                         std::to_string(items.size()),
                     0, std::nullopt, true};
  }
  CommandBatch batch;
  batch.stop_on_failure = stop_on_failure;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Counted from 1 for the reader of the message: items[0] is "command 1 of the batch".
    const std::string which = "command " + std::to_string(i + 1) + " of the batch";
    // An item that is no object refuses the whole batch, even when commands before it were read
    // well.
    if (!items[i].is_object()) {
      return BodyError{which + " must be a JSON object, not " + std::string(items[i].type_name())};
    }
    auto read = apps::ReadCommandObject(items[i], apps::CommandKeys::Service);
    if (auto* refused = std::get_if<apps::InputRefusal>(&read)) {
      // The refusal is stored, not returned, so that commands[i] still stands for items[i].
      batch.commands.emplace_back(ErrorOf(std::move(*refused)));
    } else if (auto& command = std::get<apps::CommandJson>(read); command.key.empty()) {
      // A resent batch must not send its commands again: that takes a key each.
      batch.commands.emplace_back(BodyError{which + " has no \"key\": each command of a batch needs its own", 0,
                                            command.code});
    } else {
      batch.commands.emplace_back(std::move(command));
    }
  }
  return batch;
}

}  // namespace

std::variant<CommandBody, BodyError> ParseCommandBody(std::string_view text) {
  std::variant<apps::CommandJson, apps::InputRefusal> read = apps::ReadCommandJson(text, apps::CommandKeys::Service);
  if (auto* refused = std::get_if<apps::InputRefusal>(&read)) return ErrorOf(std::move(*refused));
  return std::get<apps::CommandJson>(std::move(read));
}

std::variant<CommandBody, CommandBatch, BodyError> ParseCommandRequest(std::string_view text) {
  using Request = std::variant<CommandBody, CommandBatch, BodyError>;
  // One variant does not convert to another with more alternatives, so std::visit unpacks the
  // narrower result and this wraps it again.
  const auto as_request = [](auto read) -> Request { return read; };
  std::string syntax_error;
  std::optional<std::string> duplicate;
  // A NUL would end the JSON reader's input early: that text goes the single reader's way.
  const nlohmann::json json = text.find('\0') == std::string_view::npos
                                  ? apps::ReadJson(text, duplicate, &syntax_error)
                                  : nlohmann::json(nlohmann::json::value_t::discarded);
  // What is no JSON at all is refused in the reader's words, read once more.
  if (json.is_discarded() || duplicate) return std::visit(as_request, ParseCommandBody(text));
  if (json.is_array()) return std::visit(as_request, ReadBatch(json, false));
  // A bare number or string takes this way too, and so does an object with "stop_on_failure" but
  // no "commands".
  if (!json.is_object() || !json.contains("commands")) {
    auto read = apps::ReadCommandObject(json, apps::CommandKeys::Service);
    if (auto* refused = std::get_if<apps::InputRefusal>(&read)) return ErrorOf(std::move(*refused));
    return std::get<apps::CommandJson>(std::move(read));
  }
  bool stop_on_failure = false;
  for (const auto& [name, value] : json.items()) {
    if (name == "stop_on_failure") {
      if (!value.is_boolean()) return BodyError{"\"stop_on_failure\" must be true or false"};
      stop_on_failure = value.get<bool>();
    } else if (name != "commands") {
      return BodyError{"unknown key \"" + name + "\" in a batch (the keys are \"commands\" and \"stop_on_failure\")"};
    }
  }
  if (!json["commands"].is_array()) return BodyError{"\"commands\" must be an array of commands"};
  return std::visit(as_request, ReadBatch(json["commands"], stop_on_failure));
}

std::string BodyLine(const CommandBody& body) {
  // The flag decides, not the text: a line given as empty stays an empty line.
  if (body.has_line) return body.line;
  return LineFromFields(body.fields);
}

}  // namespace mirto::daemon
