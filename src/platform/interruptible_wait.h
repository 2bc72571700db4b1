// Waits on the monotonic clock that the caller's own stop request ends at once.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>

namespace mirto::platform {

using MonotonicTime = std::chrono::steady_clock::time_point;  // CLOCK_MONOTONIC

enum class WaitOutcome : unsigned char {
  Ready,        // the descriptor has one of the events asked for
  TimedOut,     // the deadline passed
  Interrupted,  // a signal came in (the caller looks at its stop flag)
  Failed,       // hang-up, error, or the descriptor is invalid
};

// A caller's own stop request (a library's Cancel from another thread, a program's signal
// handler), looked at between the short slices that a wait is cut into while one is given.
using CancelFlag = const std::atomic<bool>*;
[[nodiscard]] inline bool Cancelled(CancelFlag cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// What ends a wait besides its deadline: the caller's flag and, for a program that blocks its stop
// signals everywhere but inside the waits (so that one can never slip in between the look at the
// flag and the start of a wait), the signal mask the waits run under, which lets them in; their
// handler sets the flag. No mask: the thread's own mask, nothing let in.
struct WaitStop {
  CancelFlag cancel = nullptr;
  const sigset_t* signal_mask = nullptr;
};

// The flag, once a signal that waits for delivery under the mask has been let in to set it.
[[nodiscard]] bool Stopped(const WaitStop& stop);

// Sleeps until `deadline`; returns early only when the stop's flag is set.
void SleepUntil(MonotonicTime deadline, const WaitStop& stop = {});

// ppoll on one descriptor for `events` until `deadline`, under `signal_mask` (null: the thread's
// own); POLLHUP, POLLERR and POLLNVAL give Failed.
[[nodiscard]] WaitOutcome WaitForDescriptor(int fd, short events, MonotonicTime deadline,
                                            const sigset_t* signal_mask = nullptr);

}  // namespace mirto::platform
