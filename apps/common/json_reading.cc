#include "json_reading.h"

#include <set>
#include <vector>

#include "shown_text.h"

namespace mirto::apps {

nlohmann::json ReadJson(std::string_view text, std::optional<std::string>& duplicate, std::string* syntax_error) {
  using nlohmann::json;
  duplicate.reset();
  std::vector<std::set<std::string>> open_objects;  // the keys seen so far, one set per open object
  const json::parser_callback_t note_keys = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), note_keys);
  } catch (const json::exception& e) {
    if (syntax_error != nullptr) {
      std::string what = e.what();
      if (const std::size_t at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
      // nlohmann quotes the token it last read as it came, bytes that are not UTF-8 included.
      *syntax_error = Escaped(what);
    }
  }
  return json(json::value_t::discarded);
}

}  // namespace mirto::apps
