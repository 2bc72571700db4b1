/*
 * Both waits turn an absolute deadline into the time left for ppoll; SleepUntil repeats until the
 * deadline or the flag, while WaitForDescriptor polls once and leaves repeating to its caller.
 */
#include "files/interruptible_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>

namespace mirto::files {
namespace {

// How often a wait with a cancel flag looks at it: prompt against a person, long against a busy loop.
constexpr std::chrono::milliseconds kCancelSlice{10};

timespec TimeLeft(MonotonicTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past becomes zero, so ppoll returns at once; it would refuse a negative
  // time with EINVAL.
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  timespec ts = {};
  ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
  return ts;
}

}  // namespace

void SleepUntil(MonotonicTime deadline, CancelFlag cancel) {
  while (std::chrono::steady_clock::now() < deadline && !Cancelled(cancel)) {
    // With a flag, a 25 ms sleep runs as slices of about 10, 10 and 5 ms.
    const MonotonicTime until =
        cancel == nullptr ? deadline : std::min(deadline, std::chrono::steady_clock::now() + kCancelSlice);
    const timespec ts = TimeLeft(until);
    ppoll(nullptr, 0, &ts, nullptr);
  }
}

WaitOutcome WaitForDescriptor(int fd, short events, MonotonicTime deadline) {
  pollfd p = {fd, events, 0};
  const timespec ts = TimeLeft(deadline);
  const int n = ppoll(&p, 1, &ts, nullptr);
  if (n == 0) return WaitOutcome::TimedOut;
  if (n < 0) return errno == EINTR ? WaitOutcome::Interrupted : WaitOutcome::Failed;
  // Tested before the requested events: POLLIN together with POLLHUP gives Failed, not Ready.
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return WaitOutcome::Failed;
  return (p.revents & events) != 0 ? WaitOutcome::Ready : WaitOutcome::TimedOut;
}

}  // namespace mirto::files
