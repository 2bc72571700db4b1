// JSON from outside (a mirtoctl line, a mirtod body) read as nlohmann-json reads it, with one
// difference: an object that holds a key twice is refused. nlohmann keeps the last of the two, so
// {"code":"11","fields":[30],"fields":[]} would otherwise send an empty password, not 30.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace mirto::apps {

// The value, discarded when the text is no JSON: then its reason is in `*syntax_error` when given
// (nlohmann's text without its "[json.exception...]" prefix). `*duplicate` is the first key met
// twice in one object, if any; the value is then not to be used. Never throws for bad input.
[[nodiscard]] nlohmann::json ReadJson(std::string_view text, std::optional<std::string>& duplicate,
                                      std::string* syntax_error = nullptr);

}  // namespace mirto::apps
