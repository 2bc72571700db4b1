/*
 * Writes log lines to stderr in one of two forms: with a numeric priority prefix when stderr is
 * the stream systemd connected, otherwise with the program's name and a word for errors and
 * warnings. The form is chosen at the first call and kept while the process runs. Access lines go
 * out through the same function and its mutex, so lines from several threads do not mix.
 */
#include "log.h"

#include <sys/stat.h>

#include <charconv>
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
  const std::string_view text(stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto [device_end, device_error] = std::from_chars(text.data(), text.data() + colon, device);
  const auto [inode_end, inode_error] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  // Both numbers must fill their part entirely: "8:12x" stops at the x and is refused.
  if (device_error != std::errc() || inode_error != std::errc() || device_end != text.data() + colon ||
      inode_end != text.data() + text.size()) {
    return false;
  }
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

void LogAccess(std::string_view method, std::string_view target, int status, std::chrono::steady_clock::duration took) {
  constexpr std::size_t kShown = 200;
  auto printable = [](std::string_view text) {
    if (text.empty()) return std::string("-");
    std::string out(text.substr(0, kShown));
    for (char& c : out) {
      // Control bytes and non-ASCII become '?', so a line break in a request cannot start a second
      // log line.
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    if (text.size() > kShown) out += "...";
    return out;
  };
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.1f ms", ms);
  // The query is dropped: "/api/v1/journal?since=5" is logged as "/api/v1/journal". Without a '?',
  // find gives npos and substr keeps the whole target.
  Log(Priority::Info, printable(method) + " " + printable(target.substr(0, target.find('?'))) + " " +
                          std::to_string(status) + " " + time);
}

}  // namespace mirto::daemon
