// mirtod's command body parser on any bytes (the body of POST .../commands and of a broker
// message). Properties:
// - it never crashes and never throws;
// - a refusal's message is valid UTF-8 without control bytes, whatever the body held (it goes
//   into a JSON answer and the service's log);
// - what it accepts holds no line end or NUL in a field or the line, a good key or none, and a
//   deadline that is not negative or none;
// - the accepted body, written again as JSON, parses to the same body;
// - an accepted body means one thing: read with the first of a repeated key winning, it is the
//   same JSON as with the last winning (nlohmann's own way).
#include <cstddef>
#include <set>
#include <vector>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "command_body.h"
#include "mirto/mirto.hpp"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mirto::daemon::CommandBody;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = mirto::daemon::ParseCommandBody(text);
  const auto* body = std::get_if<CommandBody>(&parsed);
  if (const auto* error = std::get_if<mirto::daemon::BodyError>(&parsed)) {
    MIRTO_FUZZ_CHECK(!mirto::InvalidUtf8At(error->message).has_value());
    for (const char c : error->message) MIRTO_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  if (body == nullptr) return 0;
  const auto clean = [](const std::string& s) { return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos; };
  MIRTO_FUZZ_CHECK(clean(body->line));
  for (const std::string& field : body->fields) MIRTO_FUZZ_CHECK(clean(field));
  MIRTO_FUZZ_CHECK(body->key.empty() || !mirto::daemon::KeyFault(body->key));
  MIRTO_FUZZ_CHECK(!body->has_line || body->fields.empty());

  std::vector<std::set<std::string>> open_objects;
  const nlohmann::json::parser_callback_t first_wins = [&](int, nlohmann::json::parse_event_t event,
                                                            nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == Event::key && !open_objects.empty()) return open_objects.back().insert(parsed.get<std::string>()).second;
    return true;
  };
  const nlohmann::json last = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  const nlohmann::json first = nlohmann::json::parse(text.begin(), text.end(), first_wins, false);
  MIRTO_FUZZ_CHECK(last == first);

  char code[3];
  std::snprintf(code, sizeof code, "%02X", body->code);
  nlohmann::json again = {{"code", code}};
  if (body->has_line) {
    again["line"] = body->line;
  } else if (!body->fields.empty()) {
    again["fields"] = body->fields;
  }
  if (!body->key.empty()) again["key"] = body->key;
  MIRTO_FUZZ_CHECK(!body->expires || *body->expires >= 0);
  if (body->expires) again["expires"] = *body->expires;
  const auto reparsed = mirto::daemon::ParseCommandBody(again.dump());
  const auto* same = std::get_if<CommandBody>(&reparsed);
  MIRTO_FUZZ_CHECK(same != nullptr);
  MIRTO_FUZZ_CHECK(same->code == body->code && same->has_line == body->has_line && same->line == body->line &&
                   same->fields == body->fields && same->key == body->key && same->expires == body->expires);
  return 0;
}
