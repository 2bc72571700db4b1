// Text files as the driver uses them: code page 866 bytes, lines read by the DOS rules (CR, CR LF,
// and LF alone end a line; Ctrl-Z ends the text; a line over the reader's limit is cut there and
// the rest of it skipped as it is read), lines written with CR LF. Every failure other than "does
// not exist" on open is a FileError value; what it means (the error stop) is the caller's to say.
//
// Every file is opened without blocking and must be a regular file or a character device: a FIFO
// or a socket at a data file's name is refused (access denied) instead of holding open(2) or
// write(2) for ever. A device that is not ready is waited for until it is, or until the caller's
// stop flag (given at the open) is set; a stop while a device is waited for or a long line is read
// is a failure with errno EINTR, which the caller turns into the end by its signal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "files/file_error.h"
#include "files/interruptible_wait.h"

namespace mirto::files {

inline constexpr std::size_t kMaxTextLength = 255;
// Settings lines are read whole; this bounds only the memory. It is longer than any path the
// system opens, so a cut PATH_D can never name a different, shorter file.
inline constexpr std::size_t kMaxSettingsLineLength = 65536;

// The line rule, fed the bytes as they come: linear in the bytes, memory within one line's limit.
class LineScanner {
 public:
  explicit LineScanner(std::size_t max_length = kMaxTextLength) : max_length_(max_length) {}

  // Takes bytes from the front of `bytes` until a line is complete or the bytes run out; returns
  // how many it took. A Ctrl-Z is never taken: the text ends there.
  std::size_t Feed(std::string_view bytes);
  // No more bytes follow: a line begun is complete (a line end at the very end begins none).
  void Finish();

  [[nodiscard]] bool HasLine() const { return has_line_; }
  // No line follows the one waiting, if any.
  [[nodiscard]] bool EndOfText() const { return end_of_text_; }
  // The complete line; the scanner then starts the next one.
  [[nodiscard]] std::string TakeLine();
  // The line taken last was longer than the limit (line end not counted) and was cut.
  [[nodiscard]] bool LastLineCut() const { return last_cut_; }

 private:
  std::size_t max_length_;
  std::string line_;
  bool begun_ = false;
  bool cut_ = false;
  bool has_line_ = false;
  bool after_cr_ = false;  // an LF that comes next belongs to the line end
  bool end_of_text_ = false;
  bool last_cut_ = false;
};

class TextReader {
 public:
  // Nothing when the file does not exist; any other failure as a value.
  [[nodiscard]] static std::variant<std::optional<TextReader>, FileError> TryOpen(
      const std::string& path, std::size_t max_length = kMaxTextLength, CancelFlag stop = nullptr);
  TextReader(TextReader&& other) noexcept;
  TextReader& operator=(TextReader&&) = delete;
  ~TextReader();

  // True when no further line follows (a line end at the very end yields no empty line), or when
  // reading failed: Failure() then says why, and nothing more is read.
  [[nodiscard]] bool AtEnd();
  [[nodiscard]] const std::optional<FileError>& Failure() const { return failure_; }
  [[nodiscard]] std::string ReadLine();
  // The line read last was longer than the limit: ReadLine gave its first `max_length` characters.
  [[nodiscard]] bool LastLineCut() const { return scanner_.LastLineCut(); }
  [[nodiscard]] std::optional<FileError> TryClose();

 private:
  TextReader(int fd, std::string path, std::size_t max_length, CancelFlag stop);
  void Fill();
  int fd_ = -1;
  std::string path_;  // names the file when a read fails
  CancelFlag stop_ = nullptr;
  LineScanner scanner_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::optional<FileError> failure_;
};

class TextWriter {
 public:
  enum class Mode { Create, Append };
  // Creates (empties) or appends to `path`; an empty path stands for standard output.
  [[nodiscard]] static std::variant<TextWriter, FileError> TryOpen(const std::string& path, Mode mode,
                                                                    CancelFlag stop = nullptr);
  // A result file that one run owns: opened without emptying it, locked (flock, exclusive, not
  // waiting), only then emptied. Nothing when another process holds the lock; any other failure
  // as a value. A file that this call created has its directory entry synced at once.
  [[nodiscard]] static std::variant<std::optional<TextWriter>, FileError> TryOpenExclusive(const std::string& path,
                                                                                         CancelFlag stop = nullptr);
  TextWriter(TextWriter&& other) noexcept;
  TextWriter& operator=(TextWriter&&) = delete;
  ~TextWriter();

  // Each call reaches the file (write(2)) before it returns. A call that cannot be written whole
  // fails after the file is cut back to its last whole line, so no torn line is left behind; a
  // stop while a device makes the write wait is a failure with errno EINTR.
  [[nodiscard]] std::optional<FileError> TryWrite(std::string_view bytes);
  [[nodiscard]] std::optional<FileError> TryWriteLine(std::string_view bytes);  // bytes and CR LF
  // What was written is on the disk (fdatasync) when this returns. Nothing to do for standard
  // output or a device.
  [[nodiscard]] std::optional<FileError> TrySyncData();
  [[nodiscard]] std::optional<FileError> TryClose();

 private:
  TextWriter(int fd, bool owned, std::string path, CancelFlag stop);
  [[nodiscard]] std::optional<FileError> WriteWhole(std::string_view bytes);
  int fd_ = -1;
  bool owned_ = true;
  off_t whole_end_ = -1;  // where the file's last whole line ends; -1: no regular file of ours
  std::string path_;      // names the file when a write fails
  CancelFlag stop_ = nullptr;
};

// Creates an empty file ("in.dat" when it is missing).
[[nodiscard]] std::optional<FileError> TryCreateEmptyFile(const std::string& path);
// "Clears the attributes": makes a regular file that is itself at `path` (not a symbolic link's
// target) writable by its owner. Missing file, link or any other kind of file: nothing happens.
void MakeWritable(const std::string& path);
// The full path of a bare file name in the current directory.
[[nodiscard]] std::variant<std::string, FileError> TryFullPathInCurrentDirectory(std::string_view name);

}  // namespace mirto::files
