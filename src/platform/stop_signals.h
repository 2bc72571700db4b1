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

}  // namespace mirto::platform
