#pragma once

#include <array>
#include <cstdint>

namespace mirto::link {

// Byte 0 holds the count N, bytes 1..N the command code and its data; in an answer, byte 2 is the
// register's error code. Always all 256 bytes: an answer of count N fills bytes 0..N.
using Frame = std::array<std::uint8_t, 256>;

}  // namespace mirto::link
