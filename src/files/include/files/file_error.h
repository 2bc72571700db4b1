// A failed file operation as a value, for whoever decides what it means (the front end stops;
// the library reports it), and the text that names the file, the operation and the system's
// reason ("out.dat: cannot create: Is a directory"); a program puts its own name before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirto::files {

enum class FileOp : std::uint8_t { Open, Create, Read, Write, Close };

// What failed: the file as the driver names it ("in.dat", the path from PATH_D=, ...), the
// operation and errno.
struct IoFailure {
  std::string_view file;
  FileOp op;
  int errno_value;
};
// The file, the operation and the reason.
[[nodiscard]] std::string IoFailureText(const IoFailure& failure);

// errno ENXIO on an open stands for "not a regular file or a character device" (a FIFO, a
// socket), as a non-blocking open of a FIFO without a reader answers.
struct FileError {
  std::string file;  // as the driver names it
  FileOp op = FileOp::Open;
  int errno_value = 0;
};
// The same for it ("downlev.log: cannot write: No space left on device").
[[nodiscard]] std::string FileErrorText(const FileError& error);

}  // namespace mirto::files
