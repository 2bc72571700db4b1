/*
 * Turns an absolute deadline into the time left and gives it to ppoll, which swaps in the stop
 * signals' mask for the length of the call. SleepUntil goes round until the deadline or a stop;
 * WaitForDescriptor calls once and leaves another try to its caller.
 */
#include "platform/interruptible_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include "platform/stop_signals.h"

namespace mirto::platform {
namespace {

timespec TimeLeft(MonotonicTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past becomes a look without waiting; ppoll refuses a negative time with
  // EINVAL.
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  timespec ts = {};
  ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
  return ts;
}

}  // namespace

void SleepUntil(MonotonicTime deadline) {
  while (std::chrono::steady_clock::now() < deadline && !StopRequested()) {
    const timespec ts = TimeLeft(deadline);
    ppoll(nullptr, 0, &ts, StopSignalsUnblockedMask());
  }
}

WaitOutcome WaitForDescriptor(int fd, short events, MonotonicTime deadline) {
  pollfd p = {fd, events, 0};
  const timespec ts = TimeLeft(deadline);
  const int n = ppoll(&p, 1, &ts, StopSignalsUnblockedMask());
  if (n == 0) return WaitOutcome::TimedOut;
  if (n < 0) return errno == EINTR ? WaitOutcome::Interrupted : WaitOutcome::Failed;
  // Looked at before `events`, so a hang-up gives Failed even with input still unread.
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return WaitOutcome::Failed;
  return (p.revents & events) != 0 ? WaitOutcome::Ready : WaitOutcome::TimedOut;
}

}  // namespace mirto::platform
