// SIGINT, SIGTERM and SIGHUP during a run: the handler records the signal, sets the program's stop
// flag and cancels the Device in use; the waits see the flag or the Cancel and end, the exchange
// closes its port on the way out, and the program then ends the process by the same signal.
#pragma once

#include <atomic>

#include "mirto/mirto.hpp"

namespace mirto::frontend {

// Installs the recording handlers (no SA_RESTART: a blocking call ends with EINTR) and lets the
// three signals in, also when whoever started us had them blocked.
void InstallStopHandlers();
[[nodiscard]] bool StopRequested();
// The flag the handler sets: the program's own files (in.dat, out.dat, mirtof.cfg) stop on it.
[[nodiscard]] const std::atomic<bool>* StopFlag();
// The stop signal requested, or 0; the program ends the process by it.
[[nodiscard]] int RequestedStopSignal();

// While it lives, a stop signal also cancels `device` (which must not move meanwhile): the
// library's waits and checks end on that Device's Cancel, never on the program's flag. A stop that
// came just before an Execute began keeps that command's request back (its request gate).
class CancelledOnStop {
 public:
  explicit CancelledOnStop(Device& device);
  ~CancelledOnStop();
  CancelledOnStop(const CancelledOnStop&) = delete;
  CancelledOnStop& operator=(const CancelledOnStop&) = delete;

 private:
  Device& device_;
};

// SIGXFSZ would kill the process on a write past the file-size limit, with the line possibly in
// raw settings and a line half written; ignored, the write fails with EFBIG: the file is cut
// back, the port closed, and then the error stop.
void IgnoreFileSizeSignal();

}  // namespace mirto::frontend
