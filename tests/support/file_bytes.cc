/*
 * Reads a file with POSIX calls in pieces of up to 64 KiB, appending each by its length, so zero
 * bytes survive in the string.
 */
#include "support/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

namespace mirto::testing {

std::string ReadWhole(const std::filesystem::path& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return bytes;
}

}  // namespace mirto::testing
