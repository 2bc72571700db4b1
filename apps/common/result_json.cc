/*
 * Gives results, refusals and log entries the words and JSON forms shown to users. ResultJson and
 * RefusalJson fill ordered objects, so the order of the assignments is the order of the keys in
 * the output. Both take the code from HexCode and the outcome from OutcomeName, and ResultJson
 * asks ReasonOf only when the command did not succeed.
 */
#include "result_json.h"

#include <cmath>
#include <variant>

namespace mirto::apps {

std::string ReasonOf(const CommandResult& result) {
  if (!result.reason.empty()) return result.reason;
  // A reason given by the library has gone first. A missing error code counts as 0 here, so it
  // gives no reason of its own.
  if (result.ok() && result.error_code.value_or(0) != 0) {
    return "the register answered with error code 0x" + HexCode(*result.error_code);
  }
  if (!result.ok()) return "the exchange failed";
  return {};
}

nlohmann::ordered_json ResultJson(const CommandResult& result, std::optional<std::uint64_t> line) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (line) out["line"] = *line;
  out["code"] = HexCode(result.code);
  out["result"] = static_cast<int>(result.result);
  out["ok"] = result.succeeded();
  if (result.error_code) out["error_code"] = *result.error_code;
  // An array from the start, so that a result without fields shows [] and not null.
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const AnswerField& field : result.fields) {
    if (const auto* number = std::get_if<std::int64_t>(&field)) {
      fields.push_back(*number);
    } else if (const auto* text = std::get_if<std::string>(&field)) {
      fields.push_back(*text);
    } else {
      fields.push_back(nullptr);  // an optional number the register left empty
    }
  }
  out["fields"] = std::move(fields);
  out["outcome"] = OutcomeName(result.outcome);
  if (!result.succeeded()) out["reason"] = ReasonOf(result);
  if (!result.warning.empty()) out["warning"] = result.warning;
  // Milliseconds to the microsecond: enough for a person, stable in a journal.
  out["ms"] = std::round(result.ms * 1000.0) / 1000.0;
  return out;
}

nlohmann::ordered_json RefusalJson(const InputRefusal& refusal, std::optional<std::uint64_t> line) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (line) out["line"] = *line;
  // The key is kept with null when no code was read. Both arms are spelled as ordered_json because
  // the conditional needs one common type.
  out["code"] = refusal.code ? nlohmann::ordered_json(HexCode(*refusal.code)) : nlohmann::ordered_json(nullptr);
  out["result"] = kRefusedResult;
  out["ok"] = false;
  if (refusal.field > 0) out["field"] = refusal.field;
  out["fields"] = nlohmann::ordered_json::array();
  out["outcome"] = OutcomeName(Outcome::NotSent);
  out["reason"] = refusal.reason;
  out["ms"] = 0;
  return out;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Answered: return "answered";
    case Outcome::MayHaveExecuted: return "may have been executed";
    // Leaves the switch for the return below, which also serves a value outside the enumeration.
    case Outcome::NotSent: break;
  }
  return "not sent";
}

std::string HexCode(std::uint8_t code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // High half first: 0xFC gives 15 and 12, so "FC". A small code keeps its zero: 5 gives "05".
  return {kDigits[code >> 4], kDigits[code & 0x0F]};
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    // The blank goes before each byte but the first, so none trails and no bytes give an empty
    // text.
    if (!text.empty()) text += ' ';
    text += HexCode(b);
  }
  return text;
}

const char* KindName(LogEntry::Kind kind) {
  switch (kind) {
    case LogEntry::Kind::Enq: return "ENQ";
    case LogEntry::Kind::Ack: return "ACK";
    case LogEntry::Kind::Nak: return "NAK";
    case LogEntry::Kind::RequestBlock: return "request";
    case LogEntry::Kind::AnswerBlock: return "answer";
    case LogEntry::Kind::Event: return "event";
    case LogEntry::Kind::Other: break;
  }
  return "other";
}

const char* DirectionName(LogEntry::Direction direction) {
  return direction == LogEntry::Direction::ToRegister ? "to_register" : "from_register";
}

}  // namespace mirto::apps
