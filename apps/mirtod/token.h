// The API token: 256 random bits as 64 hex digits in DIR/token, made at first start with mode
// 0640 (the service's user writes it, its group may read it, nobody else).
#pragma once

#include <string>
#include <variant>

namespace mirto::daemon {

struct TokenError {
  std::string message;
};

// Reads DIR/token, or makes it when it is not there. A token file that others may read is refused.
[[nodiscard]] std::variant<std::string, TokenError> LoadOrMakeToken(const std::string& dir);

}  // namespace mirto::daemon
