// SIGINT, SIGTERM and SIGHUP during a run: the handler only records the signal; the waits see it
// and end, the exchange closes its port on the way out, and the front end then ends the process
// by the same signal.
#pragma once

#include <signal.h>

namespace mirto::platform {

// Installs the recording handlers (no SA_RESTART) and blocks the three signals outside of
// ppoll/sleep calls that pass StopSignalsUnblockedMask().
void InstallStopHandlers();
[[nodiscard]] bool StopRequested();
// The mask for ppoll/pselect: the current mask with the three stop signals let through.
[[nodiscard]] const sigset_t* StopSignalsUnblockedMask();
// The stop signal requested, or 0; the front end ends the process by it.
[[nodiscard]] int RequestedStopSignal();

// SIGXFSZ would kill the process on a write past the file-size limit, with the line possibly in
// raw settings and a line half written; ignored, the write fails with EFBIG: the file is cut
// back, the port closed, and then the error stop.
void IgnoreFileSizeSignal();

}  // namespace mirto::platform
