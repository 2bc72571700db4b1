// A path that holds a NUL: the system would read it only up to that NUL, and so reach another
// file or device than the one named.
#pragma once

#include <string_view>

namespace mirto::api {

[[nodiscard]] inline bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace mirto::api
