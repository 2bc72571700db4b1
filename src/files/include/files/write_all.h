// The one loop that writes a whole buffer to a descriptor: write(2) again after a short write or
// EINTR, and, for a non-blocking descriptor with no room yet, again after `await_room` says there
// is some (without it, or when it says no, EAGAIN ends the loop as EIO).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace mirto::files {

struct WriteOutcome {
  std::size_t written = 0;  // how much of the bytes reached the descriptor
  int error = 0;            // errno when not all of them did; 0 when all did
};

[[nodiscard]] WriteOutcome WriteAll(int fd, std::string_view bytes, const std::function<bool()>& await_room = {});

}  // namespace mirto::files
