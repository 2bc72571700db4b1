// The state folder (journal, token, traces): who may write it, what its files are, and that one
// service at a time keeps it. Every file in it is opened without following links and without
// waiting (a FIFO planted there would hold open(2) for ever), and must be a regular file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

namespace mirto::daemon {

// The folder as found: an error (naming the folder and the reason) when it is not a directory or
// its group or others may write it, so someone else could plant or swap its files.
[[nodiscard]] std::optional<std::string> CheckStateFolder(const std::string& dir);

// A file of the folder: absent, or a regular file of `size` bytes; else why not ("a symbolic
// link", "not a regular file").
struct FileFound {
  bool exists = false;
  off_t size = 0;
};
[[nodiscard]] std::variant<FileFound, std::string> FindRegularFile(const std::string& path);

// Opens (creating with `mode`) a regular file of the folder for writing, without following a link
// or waiting for a peer; the descriptor, or the reason it cannot be had.
[[nodiscard]] std::variant<int, std::string> OpenRegularFile(const std::string& path, int flags, mode_t mode);

// Held for the life of the service: DIR/lock, locked exclusively, holding the holder's pid.
class StateLock {
 public:
  // The lock, or an error naming the service that holds it.
  [[nodiscard]] static std::variant<StateLock, std::string> Take(const std::string& dir);
  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace mirto::daemon
