#include "platform/device_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/interruptible_wait.h"
#include "platform/stop_signals.h"

namespace mirto::platform {
namespace {

// How often a held lock is tried again: short against an exchange, long against a busy loop.
constexpr std::chrono::milliseconds kRetryInterval(20);

bool IsDirectory(const char* path) {
  struct stat st = {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenLockFile(const std::string& path) {
  // Open an existing file without O_CREAT first: in a sticky world-writable directory the kernel
  // (protected_regular) refuses O_CREAT on a file another user made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Readable by all, so that every user's driver can lock it.
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644);  // whatever the umask
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

std::string LockDirectory() {
  const char* configured = getenv(kLockDirVariable);
  if (configured != nullptr && *configured != '\0') return configured;
  if (IsDirectory(kRunLockDir)) return kRunLockDir;
  return kFallbackLockDir;
}

std::string LockFilePath(dev_t device) {
  char name[64];
  snprintf(name, sizeof name, "/mirto-tty-%u-%u.lock", major(device), minor(device));
  return LockDirectory() + name;
}

bool FlockExclusive(int fd, LockDeadline deadline, CancelFlag cancel) {
  for (;;) {
    if (StopRequested() || Cancelled(cancel)) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    SleepUntil(std::min(deadline, now + kRetryInterval), cancel);
  }
}

int TakeDeviceLock(dev_t device, LockDeadline deadline, CancelFlag cancel) {
  int fd = OpenLockFile(LockFilePath(device));
  if (fd < 0) return -1;
  if (!FlockExclusive(fd, deadline, cancel)) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<LockHolder> FindLockHolder(const std::string& path) {
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // Lines such as "3: FLOCK  ADVISORY  WRITE 4711 00:1a:12345 0 EOF"; waiters are marked "->".
  std::ifstream locks("/proc/locks");
  std::string line;
  char file_id[64];
  std::snprintf(file_id, sizeof file_id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, advisory, mode, id;
    long pid = 0;
    if (!(fields >> number >> type) || type == "->" || type != "FLOCK") continue;
    if (!(fields >> advisory >> mode >> pid >> id) || id != file_id || pid <= 0) continue;
    LockHolder holder{static_cast<pid_t>(pid), {}};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, holder.command);
    return holder;
  }
  return std::nullopt;
}

void ReleaseDeviceLock(int lock_fd) {
  if (lock_fd < 0) return;
  flock(lock_fd, LOCK_UN);
  close(lock_fd);
}

}  // namespace mirto::platform
