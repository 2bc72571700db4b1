#include "log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace mirto::daemon {
namespace {

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected; it counts only when stderr
// still is that stream.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (fstat(2, &st) != 0) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == st.st_dev && inode == st.st_ino;
}

}  // namespace

void Log(Priority priority, const std::string& text) {
  static const bool journal = StderrIsJournal();
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  if (journal) {
    std::fprintf(stderr, "<%d>%s\n", static_cast<int>(priority), text.c_str());
  } else {
    const char* level = priority == Priority::Error ? "error: " : priority == Priority::Warning ? "warning: " : "";
    std::fprintf(stderr, "mirtod: %s%s\n", level, text.c_str());
  }
  std::fflush(stderr);
}

}  // namespace mirto::daemon
