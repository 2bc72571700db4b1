/*
 * Builds the one-line text for a failed file operation; FileErrorText words one case itself and
 * passes the rest to IoFailureText.
 */
#include "files/file_error.h"

#include <errno.h>

#include <cstring>
#include <string>

namespace mirto::files {
namespace {

std::string_view OperationText(FileOp op) {
  switch (op) {
    case FileOp::Open:
      return "cannot open";
    case FileOp::Create:
      return "cannot create";
    case FileOp::Read:
      return "cannot read";
    case FileOp::Write:
      return "cannot write";
    case FileOp::Close:
      return "cannot close";  // close(2) reports write errors that came late
  }
  return "cannot use";
}

}  // namespace

std::string IoFailureText(const IoFailure& failure) {
  std::string text(failure.file);
  text += ": ";
  text += OperationText(failure.op);
  text += ": ";
  // Appended at once, because a later strerror call may overwrite the text it returned.
  text += std::strerror(failure.errno_value);
  return text;
}

std::string FileErrorText(const FileError& error) {
  // ENXIO from a read, write or close keeps the system's own text.
  if (error.errno_value == ENXIO && (error.op == FileOp::Open || error.op == FileOp::Create)) {
    return error.file + ": refused: not a regular file or a character device";
  }
  return IoFailureText(IoFailure{error.file, error.op, error.errno_value});
}

}  // namespace mirto::files
