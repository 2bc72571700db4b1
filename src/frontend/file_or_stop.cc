#include "frontend/file_or_stop.h"

#include <errno.h>

#include "platform/stop_signals.h"

namespace mirto::frontend {

void FileErrorStop(const platform::FileError& error) {
  // EINTR is no failure of the file: a stop signal ended the wait or the read.
  if (error.errno_value == EINTR) platform::EndIfStopRequested();
  platform::IoErrorStop(error);
}

}  // namespace mirto::frontend
