// Text files as the driver uses them: code page 866 bytes, lines read by the DOS rules (CR, CR LF,
// and LF alone end a line; Ctrl-Z ends the text; a line is cut at 255 characters and the rest of
// it skipped), lines written with CR LF. Any failure other than "does not exist" on open is the
// input/output error stop; nothing here returns an error code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirto::platform {

inline constexpr std::size_t kMaxTextLength = 255;

// The line rule on bytes in memory, shared by the file reader and the fuzz target.
// Takes one line from the front of `bytes`; returns how many bytes it used (line end included).
// `end_of_text` becomes true when a Ctrl-Z was met (the line before it is still returned).
struct LineSplit {
  std::string line;
  std::size_t used = 0;
  bool end_of_text = false;
};
// `final_chunk`: no more bytes follow `bytes`; otherwise a CR at the very end waits for its LF.
// Returns nothing when `bytes` holds no complete line yet (only possible when !final_chunk).
[[nodiscard]] std::optional<LineSplit> SplitLine(std::string_view bytes, bool final_chunk);

class TextReader {
 public:
  // Nothing when the file does not exist; any other failure is the input/output error stop.
  [[nodiscard]] static std::optional<TextReader> Open(const std::string& path);
  TextReader(TextReader&& other) noexcept;
  TextReader& operator=(TextReader&&) = delete;
  ~TextReader();

  // True when no further line follows (a line end at the very end yields no empty line).
  [[nodiscard]] bool AtEnd();
  [[nodiscard]] std::string ReadLine();
  void Close();  // failure is the error stop

 private:
  TextReader(int fd, std::string path);
  void Fill();
  int fd_ = -1;
  std::string path_;  // names the file when a read fails
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool end_of_text_ = false;
};

class TextWriter {
 public:
  enum class Mode { Create, Append };
  // Creates (empties) or appends to `path`; an empty path stands for standard output.
  // Failure is the input/output error stop.
  [[nodiscard]] static TextWriter Open(const std::string& path, Mode mode);
  TextWriter(TextWriter&& other) noexcept;
  TextWriter& operator=(TextWriter&&) = delete;
  ~TextWriter();

  // Each call reaches the file (one write(2)) before it returns.
  void Write(std::string_view bytes);
  void WriteLine(std::string_view bytes);  // bytes followed by CR LF
  void Close();  // failure is the error stop

 private:
  TextWriter(int fd, bool owned, std::string path);
  int fd_ = -1;
  bool owned_ = true;
  std::string path_;  // names the file when a write fails
};

// Creates an empty file ("in.dat" when it is missing); failure is the error stop.
void CreateEmptyFile(const std::string& path);
// "Clears the attributes": makes the file writable by its owner. Missing file: nothing happens.
void MakeWritable(const std::string& path);
// The full path of a bare file name in the current directory.
[[nodiscard]] std::string FullPathInCurrentDirectory(std::string_view name);

}  // namespace mirto::platform
