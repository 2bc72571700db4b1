/*
 * Loops over write until the whole buffer is out, resuming after short writes; on failure the
 * outcome keeps the count already written.
 */
#include "files/write_all.h"

#include <errno.h>
#include <unistd.h>

namespace mirto::files {

WriteOutcome WriteAll(int fd, std::string_view bytes, const std::function<bool()>& await_room) {
  WriteOutcome outcome;
  while (outcome.written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
    if (n > 0) {
      outcome.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && await_room && await_room()) continue;
    // A write returning 0 sets no errno, so it is reported as EIO.
    outcome.error = n < 0 && errno != EAGAIN ? errno : EIO;
    return outcome;
  }
  return outcome;
}

}  // namespace mirto::files
