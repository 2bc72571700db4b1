/*
 * Checks the state folder and opens its files, and keeps a second service out of the same folder.
 * Files are opened first and examined through the descriptor, so the type check concerns the very
 * file that was opened, whatever happens to its name. Errors come back as text that names the
 * path. StateLock builds on OpenRegularFile and holds its descriptor for as long as the lock is
 * needed.
 */
#include "state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mirto::daemon {
namespace {

std::string Reason(int error) {
  // ELOOP is how O_NOFOLLOW says "a link": the system's text ("too many levels") misleads.
  if (error == ELOOP) return "a symbolic link; the service does not follow links in its state folder";
  // ENXIO is how O_NONBLOCK says "a FIFO nobody reads" to a writer.
  if (error == ENXIO) return "not a regular file (a FIFO or a socket)";
  return std::strerror(error);
}

std::string Octal(mode_t mode) {
  // The mask leaves at most four octal digits, which fit with the terminator: a folder's 040775
  // becomes "0775".
  std::array<char, 8> text{};
  (void)std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

}  // namespace

std::optional<std::string> CheckStateFolder(const std::string& dir) {
  // The folder itself may be a link (systemd's DynamicUser makes one); what counts is its target.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "state directory " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "state directory " + dir + ": not a directory";
  // Either write bit is enough to refuse: 0775 fails on the group's, 0755 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "state directory " + dir + ": group or others may write it (mode " + Octal(st.st_mode) +
           "), so another user could plant or replace the journal; chmod go-w " + dir;
  }
  return std::nullopt;
}

std::variant<FileFound, std::string> FindRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Absence is an ordinary answer here (`exists` false), not an error; the caller decides what
    // it means.
    if (errno == ENOENT) return FileFound{};
    return path + ": " + Reason(errno);
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  // Kept before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (!ok) return path + ": " + std::strerror(error);
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  return FileFound{true, st.st_size};
}

std::variant<int, std::string> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return path + ": " + Reason(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return path + ": not a regular file";
  }
  // Regular files never wait; the flag would only confuse a later reader.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::variant<StateLock, std::string> StateLock::Take(const std::string& dir) {
  const std::string path = dir + "/lock";
  // Opened without O_TRUNC: until the lock is won, the file may hold the pid of a running holder,
  // which the refusal below reads.
  auto opened = OpenRegularFile(path, O_RDWR | O_CREAT, 0600);
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  const int fd = std::get<int>(opened);
  // The lock belongs to the open descriptor, not to the file's existence: the kernel drops it when
  // the process ends, even by a crash, so a lock file left behind blocks nobody. LOCK_NB makes a
  // held lock fail at once with EWOULDBLOCK.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::array<char, 32> holder{};
    const ssize_t n = ::pread(fd, holder.data(), holder.size() - 1, 0);
    ::close(fd);
    if (error != EWOULDBLOCK) return path + ": " + std::strerror(error);
    std::string pid = n > 0 ? std::string(holder.data(), static_cast<std::size_t>(n)) : std::string("unknown");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return "state directory " + dir + " is in use by another mirtod (pid " + pid + ", lock " + path +
           "): one service per state directory; stop that one or give this one another --state-dir";
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, because a shorter pid would leave the tail of a longer one: "99\n" written over
  // "12345\n" would read "99\n45\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(fd);
    return path + ": " + std::strerror(error);
  }
  return StateLock(fd);
}

// Closing the descriptor gives up the lock; the file stays. A moved-from object holds -1 and
// closes nothing.
StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace mirto::daemon
