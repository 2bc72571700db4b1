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

#include "files/interruptible_wait.h"

namespace mirto::platform {
namespace {

// How often a held lock is tried again: short against an exchange, long against a busy loop.
constexpr std::chrono::milliseconds kRetryInterval(20);

bool IsDirectory(const char* path) {
  struct stat st = {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The lock directory is writable by every user, who may plant anything at the lock's name: a
// FIFO would hold open(2) for ever, a link would make us lock (or create) some other file. So the
// file is opened without following links and without blocking, and must be a regular file; a
// planted one that we may remove is replaced, one that we may not makes the port unusable, never
// a hang. Bounded: a few rounds, then the port counts as not there.
constexpr int kLockFileAttempts = 3;

bool IsRegularFile(int fd) {
  struct stat st = {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int OpenLockFile(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    // An existing file without O_CREAT first: in a sticky world-writable directory the kernel
    // (protected_regular) refuses O_CREAT on a file another user made.
    int fd = open(path.c_str(), kFlags);
    if (fd >= 0 && IsRegularFile(fd)) return fd;
    if (fd >= 0) {
      close(fd);  // a FIFO, a device, a directory
    } else if (errno == ENOENT) {
      // Readable by all, so that every user's driver can lock it.
      fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        fchmod(fd, 0644);  // whatever the umask
        return fd;
      }
      if (errno != EEXIST) return -1;
      continue;
    } else if (errno != ELOOP && errno != ENXIO) {  // a symbolic link, a socket: strangers too
      return -1;
    }
    // Not a regular file: remove it (only the name: unlink never follows a link) and go round.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  return -1;
}

// After the flock: the name still leads to the file locked. Another driver may have replaced a
// stranger at the name in between, and a lock on a file no longer there guards nothing.
bool StillAtPath(int fd, const std::string& path) {
  struct stat by_fd = {};
  struct stat by_name = {};
  return fstat(fd, &by_fd) == 0 && lstat(path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
         by_fd.st_ino == by_name.st_ino;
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

bool FlockExclusive(int fd, LockDeadline deadline, files::CancelFlag cancel) {
  for (;;) {
    if (files::Cancelled(cancel)) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    files::SleepUntil(std::min(deadline, now + kRetryInterval), cancel);
  }
}

int TakeDeviceLock(dev_t device, LockDeadline deadline, files::CancelFlag cancel) {
  const std::string path = LockFilePath(device);
  for (int attempt = 0; attempt < kLockFileAttempts; ++attempt) {
    const int fd = OpenLockFile(path);
    if (fd < 0) return -1;
    if (!FlockExclusive(fd, deadline, cancel)) {
      close(fd);
      return -1;
    }
    if (StillAtPath(fd, path)) return fd;
    flock(fd, LOCK_UN);
    close(fd);
  }
  return -1;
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
