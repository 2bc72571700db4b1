// Two drivers must never interleave bytes on one line. Before a device is opened, its lock file
// is locked (flock): the file lives in $MIRTO_LOCK_DIR if that is set and not empty, else in
// /run/lock, else (only where /run/lock does not exist) in /tmp, and is named from the device
// number, so /dev/serial/by-id/... and /dev/ttyUSB0 share one lock. Once open, the terminal
// descriptor itself is flock'ed too, which is what other Linux serial tools look at.
// Waits are bounded and end early when the caller's cancel flag is set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "files/interruptible_wait.h"

namespace mirto::platform {

inline constexpr char kLockDirVariable[] = "MIRTO_LOCK_DIR";
inline constexpr char kRunLockDir[] = "/run/lock";
inline constexpr char kFallbackLockDir[] = "/tmp";

using LockDeadline = std::chrono::steady_clock::time_point;

[[nodiscard]] std::string LockDirectory();
// e.g. "/run/lock/mirto-tty-188-0.lock" for major 188, minor 0.
[[nodiscard]] std::string LockFilePath(dev_t device);

// Waits for an exclusive flock on `fd`; false when the deadline passes or `cancel` is set.
[[nodiscard]] bool FlockExclusive(int fd, LockDeadline deadline, files::CancelFlag cancel = nullptr);

// Opens (creating it if needed) and locks the lock file of `device`: its descriptor, or -1.
[[nodiscard]] int TakeDeviceLock(dev_t device, LockDeadline deadline, files::CancelFlag cancel = nullptr);

// Who holds a flock on the file at `path`, as /proc/locks tells it: nothing when nobody does or
// the kernel does not say.
struct LockHolder {
  pid_t pid = 0;
  std::string command;  // the process's name, empty when it cannot be read
};
[[nodiscard]] std::optional<LockHolder> FindLockHolder(const std::string& path);
// Unlocks and closes; the file stays, an unlocked file means nothing.
void ReleaseDeviceLock(int lock_fd);

}  // namespace mirto::platform
