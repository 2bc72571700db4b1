#include "files/text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>
#include <variant>

#include "files/interruptible_wait.h"
#include "files/write_all.h"

namespace mirto::files {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = '\x1A';
constexpr char kLineBytes[] = {kCr, kLf, kCtrlZ};
constexpr std::size_t kReadChunk = 65536;
// A device that is not ready is looked at again this often; a stop signal ends the wait at once.
constexpr std::chrono::seconds kDeviceWaitSlice(1);
// With a stop flag, which another thread may set without waking the wait: this often.
constexpr std::chrono::milliseconds kStopWaitSlice(10);

// Standard output stands in for an empty path.
std::string_view NameOf(const std::string& path) {
  return path.empty() ? std::string_view("standard output") : std::string_view(path);
}

FileError ErrorOf(int errno_value, FileOp op, const std::string& path) {
  return FileError{std::string(NameOf(path)), op, errno_value};
}

// O_NONBLOCK: open(2) of a FIFO without a peer would otherwise wait for ever.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

enum class Kind : unsigned char { Regular, Device };

// Regular files are used as they are (O_NONBLOCK means nothing to them, it is cleared anyway);
// character devices (/dev/null, /dev/full, a terminal) stay non-blocking and are waited for;
// anything else is refused: access denied. On failure the descriptor is closed.
std::variant<Kind, FileError> KindOf(int fd, const std::string& path) {
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return ErrorOf(error, FileOp::Open, path);
  }
  if (S_ISREG(st.st_mode)) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return Kind::Regular;
  }
  if (S_ISCHR(st.st_mode)) return Kind::Device;
  close(fd);
  // Only a reader gets this far with a directory (a writer meets EISDIR at the open), and its
  // read would fail just so.
  if (S_ISDIR(st.st_mode)) return ErrorOf(EISDIR, FileOp::Read, path);
  return ErrorOf(ENXIO, FileOp::Open, path);
}

// A device with nothing to give or no room yet: wait for it, the caller's stop ending the wait.
// False when the device reports a hang-up or an error instead, or the wait ended for a stop.
bool AwaitDevice(int fd, short events, CancelFlag stop) {
  for (;;) {
    if (Cancelled(stop)) return false;
    const auto slice = stop == nullptr ? std::chrono::milliseconds(kDeviceWaitSlice) : kStopWaitSlice;
    switch (WaitForDescriptor(fd, events, std::chrono::steady_clock::now() + slice)) {
      case WaitOutcome::TimedOut:
      case WaitOutcome::Interrupted:
        continue;
      case WaitOutcome::Ready:
        return true;
      case WaitOutcome::Failed:
        return false;
    }
  }
}

// A device that reported a failure and still takes nothing will not take the bytes; a stop
// ends the waiting, and the write then fails with EINTR.
WriteOutcome WriteToFile(int fd, std::string_view bytes, CancelFlag stop) {
  bool device_failed = false;
  bool stopped = false;
  WriteOutcome outcome = WriteAll(fd, bytes, [&] {
    if (device_failed) return false;
    device_failed = !AwaitDevice(fd, POLLOUT, stop);
    stopped = Cancelled(stop);
    return !stopped;
  });
  if (stopped) outcome.error = EINTR;
  return outcome;
}

std::optional<FileError> CloseFile(int fd, const std::string& path) {
  // After close(2) the descriptor is gone whatever it returns; EINTR is no failure to report.
  if (close(fd) != 0 && errno != EINTR) return ErrorOf(errno, FileOp::Close, path);
  return std::nullopt;
}

// The directory entry of a new file is on the disk too, not only its data.
std::optional<FileError> SyncDirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // the file itself is in place; only its durability is less than asked
  const int result = fsync(fd);
  const int error = errno;
  close(fd);
  // A file system that cannot sync directories (EINVAL) keeps what it has.
  if (result != 0 && error != EINVAL && error != EROFS) return ErrorOf(error, FileOp::Write, folder);
  return std::nullopt;
}

}  // namespace

std::size_t LineScanner::Feed(std::string_view bytes) {
  if (has_line_ || end_of_text_) return 0;
  std::size_t i = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes[0] == kLf) i = 1;
  }
  while (i < bytes.size()) {
    const std::size_t stop = std::min(bytes.find_first_of(std::string_view(kLineBytes, sizeof kLineBytes), i),
                                      bytes.size());
    if (stop > i) {
      begun_ = true;
      // The rest of a line over the limit is skipped here, as it is read.
      const std::size_t room = max_length_ - std::min(max_length_, line_.size());
      const std::size_t take = std::min(room, stop - i);
      line_.append(bytes.substr(i, take));
      if (take < stop - i) cut_ = true;
      i = stop;
    }
    if (i == bytes.size()) break;
    const char c = bytes[i];
    if (c == kCtrlZ) {
      // The Ctrl-Z stays: everything from it on is not text.
      end_of_text_ = true;
      has_line_ = begun_;
      return i;
    }
    has_line_ = true;
    after_cr_ = c == kCr;
    return i + 1;
  }
  return i;
}

void LineScanner::Finish() {
  if (!has_line_ && begun_) has_line_ = true;  // a last line without a line end is still a line
  end_of_text_ = true;
}

std::string LineScanner::TakeLine() {
  std::string line = std::move(line_);
  line_.clear();
  last_cut_ = cut_;
  begun_ = cut_ = has_line_ = false;
  return line;
}

std::variant<std::optional<TextReader>, FileError> TextReader::TryOpen(const std::string& path,
                                                                       std::size_t max_length, CancelFlag stop) {
  const int fd = OpenRetrying(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<TextReader>();
    return ErrorOf(errno, FileOp::Open, path);
  }
  auto kind = KindOf(fd, path);
  if (auto* error = std::get_if<FileError>(&kind)) return *error;
  return std::optional<TextReader>(TextReader(fd, path, max_length, stop));
}

TextReader::TextReader(int fd, std::string path, std::size_t max_length, CancelFlag stop)
    : fd_(fd), path_(std::move(path)), stop_(stop), scanner_(max_length), buffer_(kReadChunk, '\0') {}

TextReader::TextReader(TextReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      stop_(other.stop_),
      scanner_(std::move(other.scanner_)),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      end_(other.end_),
      eof_(other.eof_),
      failure_(std::move(other.failure_)) {}

TextReader::~TextReader() {
  if (fd_ >= 0) close(fd_);
}

void TextReader::Fill() {
  pos_ = end_ = 0;
  if (fd_ < 0) {
    eof_ = true;
    return;
  }
  // A line of many megabytes is read chunk by chunk: a stop takes effect in between.
  if (Cancelled(stop_)) {
    failure_ = ErrorOf(EINTR, FileOp::Read, path_);
    return;
  }
  bool device_failed = false;
  for (;;) {
    const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return;
    }
    if (n == 0) {
      eof_ = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && !device_failed) {
      device_failed = !AwaitDevice(fd_, POLLIN, stop_);
      if (Cancelled(stop_)) {
        failure_ = ErrorOf(EINTR, FileOp::Read, path_);
        return;
      }
      continue;
    }
    failure_ = ErrorOf(errno == EAGAIN ? EIO : errno, FileOp::Read, path_);
    return;
  }
}

bool TextReader::AtEnd() {
  while (!scanner_.HasLine()) {
    if (failure_ || scanner_.EndOfText()) return true;
    if (pos_ == end_) {
      if (eof_) {
        scanner_.Finish();
      } else {
        Fill();
      }
      continue;
    }
    pos_ += scanner_.Feed(std::string_view(buffer_).substr(pos_, end_ - pos_));
  }
  return false;
}

std::string TextReader::ReadLine() {
  if (AtEnd()) return {};
  return scanner_.TakeLine();
}

std::optional<FileError> TextReader::TryClose() {
  if (fd_ < 0) return std::nullopt;
  return CloseFile(std::exchange(fd_, -1), path_);
}

std::variant<TextWriter, FileError> TextWriter::TryOpen(const std::string& path, Mode mode, CancelFlag stop) {
  if (path.empty()) return TextWriter(STDOUT_FILENO, false, path, stop);
  int fd = -1;
  if (mode == Mode::Create) {
    fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return ErrorOf(errno, FileOp::Create, path);
  } else {
    fd = OpenRetrying(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) {
      if (errno != ENOENT) return ErrorOf(errno, FileOp::Open, path);
      // Missing: create it. O_APPEND still, so a file made meanwhile by someone else is not emptied.
      fd = OpenRetrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
      if (fd < 0) return ErrorOf(errno, FileOp::Create, path);
    }
  }
  auto kind = KindOf(fd, path);
  if (auto* error = std::get_if<FileError>(&kind)) return *error;
  TextWriter writer(fd, true, path, stop);
  if (std::get<Kind>(kind) == Kind::Regular) writer.whole_end_ = lseek(fd, 0, SEEK_END);
  return writer;
}

std::variant<std::optional<TextWriter>, FileError> TextWriter::TryOpenExclusive(const std::string& path,
                                                                             CancelFlag stop) {
  // O_EXCL first, to know whether the directory gets a new entry that must be synced.
  bool created = true;
  int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    // Not emptied yet: a file that another run holds stays as it is.
    fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT, 0666);
  }
  if (fd < 0) return ErrorOf(errno, FileOp::Create, path);
  auto kind = KindOf(fd, path);
  if (auto* error = std::get_if<FileError>(&kind)) return *error;
  TextWriter writer(fd, true, path, stop);
  // A device (/dev/null) is nobody's file in this directory: no lock, nothing to empty or sync.
  if (std::get<Kind>(kind) != Kind::Regular) return std::optional<TextWriter>(std::move(writer));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<TextWriter>();  // the writer's destructor closes the file
    return ErrorOf(errno, FileOp::Create, path);
  }
  if (ftruncate(fd, 0) != 0) return ErrorOf(errno, FileOp::Create, path);
  writer.whole_end_ = 0;
  if (created) {
    if (auto error = SyncDirectoryOf(path)) return *error;
  }
  return std::optional<TextWriter>(std::move(writer));
}

TextWriter::TextWriter(int fd, bool owned, std::string path, CancelFlag stop)
    : fd_(fd), owned_(owned), path_(std::move(path)), stop_(stop) {}

TextWriter::TextWriter(TextWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(other.owned_),
      whole_end_(other.whole_end_),
      path_(std::move(other.path_)),
      stop_(other.stop_) {}

TextWriter::~TextWriter() {
  if (fd_ >= 0 && owned_) close(fd_);
}

std::optional<FileError> TextWriter::WriteWhole(std::string_view bytes) {
  const WriteOutcome outcome = WriteToFile(fd_, bytes, stop_);
  if (outcome.error != 0) {
    if (whole_end_ >= 0) (void)ftruncate(fd_, whole_end_);
    return ErrorOf(outcome.error, FileOp::Write, path_);
  }
  if (whole_end_ >= 0 && bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n") {
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end >= 0) whole_end_ = end;
  }
  return std::nullopt;
}

std::optional<FileError> TextWriter::TryWrite(std::string_view bytes) {
  if (fd_ < 0) return std::nullopt;
  return WriteWhole(bytes);
}

std::optional<FileError> TextWriter::TryWriteLine(std::string_view bytes) {
  if (fd_ < 0) return std::nullopt;
  std::string line;
  line.reserve(bytes.size() + 2);
  line.append(bytes);
  line.append("\r\n");
  return WriteWhole(line);
}

std::optional<FileError> TextWriter::TrySyncData() {
  if (fd_ < 0 || whole_end_ < 0) return std::nullopt;
  // A file system that cannot sync (EINVAL) keeps what it has.
  if (fdatasync(fd_) != 0 && errno != EINVAL) return ErrorOf(errno, FileOp::Write, path_);
  return std::nullopt;
}

std::optional<FileError> TextWriter::TryClose() {
  if (fd_ < 0) return std::nullopt;
  const int fd = std::exchange(fd_, -1);
  // After close(2) the descriptor is gone whatever it returns; EINTR is no failure to report.
  if (owned_ && close(fd) != 0 && errno != EINTR) return ErrorOf(errno, FileOp::Close, path_);
  return std::nullopt;
}

std::optional<FileError> TryCreateEmptyFile(const std::string& path) {
  const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return ErrorOf(errno, FileOp::Create, path);
  auto kind = KindOf(fd, path);
  if (auto* error = std::get_if<FileError>(&kind)) return *error;
  return CloseFile(fd, path);
}

void MakeWritable(const std::string& path) {
  // O_NOFOLLOW and fchmod on the descriptor: a link named like the log never passes its target's
  // attributes to us, and the file changed is the one looked at.
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return;  // missing, a link, or unreadable: opening it for appending decides
  struct stat st = {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    // A failure here shows up as the failure to open the file for writing, which stops.
    (void)fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  }
  close(fd);
}

std::variant<std::string, FileError> TryFullPathInCurrentDirectory(std::string_view name) {
  std::string folder(PATH_MAX, '\0');
  while (getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) return FileError{"current directory", FileOp::Open, errno};
    folder.resize(folder.size() * 2);
  }
  folder.resize(folder.find('\0'));
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  folder.append(name);
  return folder;
}

}  // namespace mirto::files
