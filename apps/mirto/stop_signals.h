// SIGINT, SIGTERM and SIGHUP during a run: the handler records the signal, sets the program's stop
// flag and cancels the device in use; the waits end, the exchange closes its port on the way out,
// and the program then ends the process by the same signal.
#pragma once

#include <signal.h>

#include "mirto/mirto.hpp"
#include "platform/interruptible_wait.h"

namespace mirto::frontend {

// Installs the recording handlers (no SA_RESTART) and blocks the three signals outside of the
// waits that run under StopSignalWait()'s mask.
void InstallStopHandlers();
[[nodiscard]] bool StopRequested();
// What the program's port and files stop on: the flag the handler sets and, once the handlers are
// installed, the mask that lets the stop signals in.
[[nodiscard]] platform::WaitStop StopSignalWait();
// The stop signal requested, or 0; the program ends the process by it.
[[nodiscard]] int RequestedStopSignal();

// While it lives, a stop signal also cancels `device` (which must not move meanwhile): the
// library's own waits and checks end on that Device's Cancel.
class CancelledOnStop {
 public:
  explicit CancelledOnStop(Device& device);
  ~CancelledOnStop();
  CancelledOnStop(const CancelledOnStop&) = delete;
  CancelledOnStop& operator=(const CancelledOnStop&) = delete;
};

// SIGXFSZ would kill the process on a write past the file-size limit, with the line possibly in
// raw settings and a line half written; ignored, the write fails with EFBIG: the file is cut
// back, the port closed, and then the error stop.
void IgnoreFileSizeSignal();

}  // namespace mirto::frontend
