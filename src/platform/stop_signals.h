// SIGINT, SIGTERM and SIGHUP during a run: the handler only records the signal; the waits see it
// and end, the port is released outside the handler, and the process then ends by the same signal.
#pragma once

#include <signal.h>

namespace mirto::platform {

// Installs the recording handlers (no SA_RESTART) and blocks the three signals outside of
// ppoll/sleep calls that pass StopSignalsUnblockedMask().
void InstallStopHandlers();
[[nodiscard]] bool StopRequested();
// The mask for ppoll/pselect: the current mask with the three stop signals let through.
[[nodiscard]] const sigset_t* StopSignalsUnblockedMask();
// If a stop was requested: run the release of an open port, restore the default action and
// re-raise, so the caller sees the signal. Returns only when no stop is pending.
void EndIfStopRequested();

// SIGXFSZ would kill the process on a write past the file-size limit, with the line possibly in
// raw settings and a line half written; ignored, the write fails with EFBIG and the error stop
// releases the port and cuts the file back instead.
void IgnoreFileSizeSignal();

}  // namespace mirto::platform
