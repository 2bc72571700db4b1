/*
 * Loads the service's token from the state folder, or makes one when the file does not exist. Any
 * other trouble with the file is returned as a TokenError and never leads to a new token, so an
 * existing file is not replaced.
 */
#include "token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace mirto::daemon {
namespace {

// Written as hex this gives 64 characters, within the 32 to 200 that LoadOrMakeToken accepts at
// the next start.
constexpr std::size_t kTokenBytes = 32;

std::string Reason() { return std::strerror(errno); }

std::variant<std::string, TokenError> Make(const std::string& path) {
  std::array<unsigned char, kTokenBytes> random{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from `got`
  // until the array is full.
  while (got < random.size()) {
    const ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TokenError{"no random bytes for the token: " + Reason()};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : random) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  // O_EXCL makes the call fail if the name has appeared since the lookup, rather than write into
  // that file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return TokenError{path + ": " + Reason()};
  // The umask may have taken the group's read bit; the group is who may use the service.
  const std::string text = token + "\n";
  const bool ok = ::fchmod(fd, 0640) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  // Taken before close and unlink, which may change errno.
  const std::string reason = Reason();
  ::close(fd);
  // A file left half written would be found by the next start and read as the token, so it is
  // removed.
  if (!ok) {
    ::unlink(path.c_str());
    return TokenError{path + ": " + reason};
  }
  return token;
}

}  // namespace

std::variant<std::string, TokenError> LoadOrMakeToken(const std::string& dir) {
  const std::string path = dir + "/token";
  // No link followed, no wait for the peer of a FIFO: only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return Make(path);
    if (errno == ELOOP) return TokenError{path + ": a symbolic link; the service does not follow links in its state folder"};
    return TokenError{path + ": " + Reason()};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return TokenError{path + ": not a regular file"};
  }
  // Longer than the 200 characters allowed, so an overlong token still shows as one: 300 letters
  // are read as 256 and refused.
  std::string text(256, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return TokenError{path + ": " + Reason()};
  // One bit for others is enough to refuse: 0644 fails, 0640 passes.
  if ((st.st_mode & 0007) != 0) return TokenError{path + ": others may read or write it; chmod 0640 it"};
  text.resize(static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() < 32 || text.size() > 200) return TokenError{path + ": not a token (32 to 200 characters)"};
  // The range leaves out the space and the control characters, so a file with a second line of
  // text is refused too; only trailing ones were trimmed above.
  for (const char c : text) {
    if (c < 0x21 || c > 0x7E) return TokenError{path + ": not a token (printable characters only)"};
  }
  return text;
}

}  // namespace mirto::daemon
