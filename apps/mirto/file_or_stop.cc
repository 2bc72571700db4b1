#include "file_or_stop.h"

#include <errno.h>

#include "error_stop.h"

namespace mirto::frontend {

void FileErrorStop(const files::FileError& error) {
  // EINTR is no failure of the file: a stop signal ended the wait or the read.
  if (error.errno_value == EINTR) EndIfStopRequested();
  IoErrorStop(error);
}

}  // namespace mirto::frontend
