/*
 * Reads and writes text files on raw descriptors, handing failures it does not tolerate to
 * IoErrorStop, which does not return. On the read side Fill appends chunks to a buffer, SplitLine
 * finds one line at the read position, AtEnd fills until that succeeds, and ReadLine then takes
 * the line. On the write side the bytes go straight to write(2), so nothing is left to flush at
 * the end. In both classes fd_ is -1 once the descriptor is closed or moved away, and Close, the
 * destructors and the write calls test for that.
 */
#include "platform/text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "platform/io_error_stop.h"

namespace mirto::platform {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = '\x1A';
constexpr std::size_t kReadChunk = 4096;

// Standard output stands in for an empty path.
std::string_view NameOf(const std::string& path) {
  return path.empty() ? std::string_view("standard output") : std::string_view(path);
}

[[noreturn]] void StopOn(int errno_value, FileOp op, const std::string& path) {
  IoErrorStop(IoFailure{NameOf(path), op, errno_value});
}

// Tries again when a signal interrupts the open, as the stop handlers are installed without
// SA_RESTART. On failure errno is left as open set it, and the callers read it at once.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      StopOn(errno, FileOp::Write, path);
    }
    // A write that takes 0 bytes would leave `bytes` unchanged and the loop would never end, so it
    // counts as a failure.
    if (n == 0) StopOn(EIO, FileOp::Write, path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void CloseOrStop(int fd, const std::string& path) {
  // After close(2) the descriptor is gone whatever it returns; EINTR is no failure to report.
  if (close(fd) != 0 && errno != EINTR) StopOn(errno, FileOp::Close, path);
}

}  // namespace

// "AB\r\nC" gives the line "AB" with used = 4, and "AB\rC" gives "AB" with used = 3. "AB" before a
// Ctrl-Z gives "AB" with used = 2 and end_of_text set.
std::optional<LineSplit> SplitLine(std::string_view bytes, bool final_chunk) {
  LineSplit split;
  std::size_t i = 0;
  for (; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == kCtrlZ) {
      split.used = i;  // the Ctrl-Z stays: everything from it on is not text
      split.end_of_text = true;
      return split;
    }
    if (c == kLf) {
      split.used = i + 1;
      return split;
    }
    if (c == kCr) {
      if (i + 1 < bytes.size()) {
        split.used = bytes[i + 1] == kLf ? i + 2 : i + 1;
        return split;
      }
      if (!final_chunk) return std::nullopt;  // its LF may follow in the next chunk
      split.used = i + 1;
      return split;
    }
    // Characters past the limit are dropped but still counted in i: 300 characters and CR LF give
    // a line of 255 and used = 302, so the rest does not turn up as a line of its own.
    if (split.line.size() < kMaxTextLength) split.line.push_back(c);
  }
  if (!final_chunk) return std::nullopt;
  // A last line without a line end is still a line; nothing at all is the end of the text.
  split.used = i;
  split.end_of_text = bytes.empty();
  return split;
}

std::optional<TextReader> TextReader::Open(const std::string& path) {
  const int fd = OpenRetrying(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    StopOn(errno, FileOp::Open, path);
  }
  return TextReader(fd, path);
}

TextReader::TextReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

// The source is left with fd_ = -1, so that its destructor does not close the descriptor now owned
// here.
TextReader::TextReader(TextReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      eof_(other.eof_),
      end_of_text_(other.end_of_text_) {}

TextReader::~TextReader() {
  if (fd_ >= 0) close(fd_);
}

void TextReader::Fill() {
  // Bytes already handed out as lines go first, so the buffer holds only the unread rest plus the
  // new chunk.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  // After Close the lines still in the buffer can be read; then the text ends.
  if (fd_ < 0) {
    eof_ = true;
    return;
  }
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      StopOn(errno, FileOp::Read, path_);
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return;
  }
}

// Looks at the next line without taking it. The loop ends because each Fill either adds bytes or
// sets eof_, and with eof_ set SplitLine always returns a result.
bool TextReader::AtEnd() {
  for (;;) {
    if (end_of_text_) return true;
    const auto split = SplitLine(std::string_view(buffer_).substr(pos_), eof_);
    if (split) {
      // With used above 0 there is text before the Ctrl-Z, which ReadLine must still hand out;
      // only then does it set end_of_text_.
      if (split->end_of_text && split->used == 0) end_of_text_ = true;
      return end_of_text_;
    }
    Fill();
  }
}

std::string TextReader::ReadLine() {
  if (AtEnd()) return {};
  // AtEnd has made sure that a whole line is in the buffer.
  auto split = SplitLine(std::string_view(buffer_).substr(pos_), eof_);
  pos_ += split->used;
  if (split->end_of_text) end_of_text_ = true;
  return std::move(split->line);
}

void TextReader::Close() {
  if (fd_ < 0) return;
  CloseOrStop(std::exchange(fd_, -1), path_);
}

TextWriter TextWriter::Open(const std::string& path, Mode mode) {
  // Standard output is not owned: Close and the destructor let go of it without closing it.
  if (path.empty()) return TextWriter(STDOUT_FILENO, false, path);
  if (mode == Mode::Create) {
    const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) StopOn(errno, FileOp::Create, path);
    return TextWriter(fd, true, path);
  }
  int fd = OpenRetrying(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) {
    if (errno != ENOENT) StopOn(errno, FileOp::Open, path);
    // Missing: create it. O_APPEND still, so a file made meanwhile by someone else is not emptied.
    fd = OpenRetrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) StopOn(errno, FileOp::Create, path);
  }
  return TextWriter(fd, true, path);
}

TextWriter::TextWriter(int fd, bool owned, std::string path) : fd_(fd), owned_(owned), path_(std::move(path)) {}

TextWriter::TextWriter(TextWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(other.owned_), path_(std::move(other.path_)) {}

TextWriter::~TextWriter() {
  // A close failure goes unreported here; only Close turns it into the error stop.
  if (fd_ >= 0 && owned_) close(fd_);
}

void TextWriter::Write(std::string_view bytes) {
  if (fd_ < 0) return;
  WriteAll(fd_, bytes, path_);
}

void TextWriter::WriteLine(std::string_view bytes) {
  if (fd_ < 0) return;
  // Text and line end are joined first, so that they go out in one write rather than two.
  std::string line;
  line.reserve(bytes.size() + 2);
  line.append(bytes);
  line.append("\r\n");
  WriteAll(fd_, line, path_);
}

void TextWriter::Close() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (owned_) CloseOrStop(fd, path_);
}

void CreateEmptyFile(const std::string& path) {
  const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) StopOn(errno, FileOp::Create, path);
  CloseOrStop(fd, path);
}

void MakeWritable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;  // missing: nothing to do, nothing to report
  // The mask keeps the permission bits and drops the file type: mode 0444 becomes 0644.
  if ((st.st_mode & S_IWUSR) != 0) return;
  // A failure here shows up as the failure to open the file for writing, which stops.
  (void)chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

std::string FullPathInCurrentDirectory(std::string_view name) {
  std::string folder(PATH_MAX, '\0');
  // ERANGE means that the path did not fit, so the buffer doubles until it does; any other failure
  // stops.
  while (getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) IoErrorStop(IoFailure{"current directory", FileOp::Open, errno});
    folder.resize(folder.size() * 2);
  }
  folder.resize(folder.find('\0'));
  // In the root directory getcwd gives "/", which must not get a second slash.
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  folder.append(name);
  return folder;
}

}  // namespace mirto::platform
