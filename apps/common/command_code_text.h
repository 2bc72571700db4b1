// A command code given as text ("11", "fc", "5"): one or two hexadecimal digits, the same for every
// front end (a mirtoctl argument or line, a mirtod or MQTT command, the Python module's str).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace mirto::apps {

// The code, or the message that refuses the text.
[[nodiscard]] std::variant<std::uint8_t, std::string> ReadCommandCode(std::string_view text);

}  // namespace mirto::apps
