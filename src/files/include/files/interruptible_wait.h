// Waits on the monotonic clock that the caller's own stop request ends.
#pragma once

#include <atomic>
#include <chrono>

namespace mirto::files {

using MonotonicTime = std::chrono::steady_clock::time_point;  // CLOCK_MONOTONIC

enum class WaitOutcome : unsigned char {
  Ready,        // the descriptor has one of the events asked for
  TimedOut,     // the deadline passed
  Interrupted,  // a signal came in (the caller looks at its cancel flag)
  Failed,       // hang-up, error, or the descriptor is invalid
};

// A caller's own stop request (a Device's Cancel from another thread or a program's signal
// handler), looked at between the short slices that a wait is cut into while one is given.
using CancelFlag = const std::atomic<bool>*;
[[nodiscard]] inline bool Cancelled(CancelFlag cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Sleeps until `deadline`; returns early only when `cancel` is set.
void SleepUntil(MonotonicTime deadline, CancelFlag cancel = nullptr);

// ppoll on one descriptor for `events` until `deadline`; POLLHUP, POLLERR and POLLNVAL give Failed.
[[nodiscard]] WaitOutcome WaitForDescriptor(int fd, short events, MonotonicTime deadline);

}  // namespace mirto::files
