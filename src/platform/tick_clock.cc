#include "platform/tick_clock.h"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

namespace mirto::platform {
namespace {

// The PC timer runs at 1193182 Hz and the tick counter counts every 65536th of its cycles.
constexpr std::uint64_t kTimerHz = 1193182;
constexpr std::uint64_t kCyclesPerTick = 65536;
constexpr std::uint64_t kNanosPerSecond = 1000000000;

// The last stretch of a delay that is spun rather than slept.
constexpr std::chrono::microseconds kSpunStretch{300};

struct TickReading {
  std::uint64_t ticks;
  std::uint64_t nanos_to_next;
};

TickReading ReadTicks() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(now.tv_nsec);
  // Whole timer cycles since the clock's start, without overflow for any uptime.
  const std::uint64_t cycles = seconds * kTimerHz + nanos * kTimerHz / kNanosPerSecond;
  const std::uint64_t ticks = cycles / kCyclesPerTick;
  // The next tick starts at the first nanosecond at or after (ticks + 1) * 65536 cycles.
  const std::uint64_t next_cycles = (ticks + 1) * kCyclesPerTick;
  const std::uint64_t next_seconds = next_cycles / kTimerHz;
  const std::uint64_t next_nanos = ((next_cycles % kTimerHz) * kNanosPerSecond + kTimerHz - 1) / kTimerHz;
  const std::int64_t until = static_cast<std::int64_t>(next_seconds - seconds) * static_cast<std::int64_t>(kNanosPerSecond) +
                             static_cast<std::int64_t>(next_nanos) - static_cast<std::int64_t>(nanos);
  return {ticks, until > 0 ? static_cast<std::uint64_t>(until) : 0};
}

// steady_clock is CLOCK_MONOTONIC, so its time points convert for clock_nanosleep.
timespec ToTimespec(std::chrono::steady_clock::time_point t) {
  const auto since_start = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_start);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((since_start - seconds).count())};
}

}  // namespace

TickClock::TickClock() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

std::uint16_t TickClock::Ticks() { return static_cast<std::uint16_t>(ReadTicks().ticks); }

std::chrono::microseconds TickClock::UntilNextTick() {
  const std::uint64_t nanos = ReadTicks().nanos_to_next;
  return std::chrono::microseconds{static_cast<std::int64_t>((nanos + 999) / 1000)};
}

void TickClock::Delay(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  // A sleep ends late by the machine's wake-up latency (well over 100 us on a virtual machine);
  // sleep to just short of the deadline and spin the last stretch, so the pause ends on time.
  if (duration > kSpunStretch) {
    const timespec wake = ToTimespec(deadline - kSpunStretch);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
  while (std::chrono::steady_clock::now() < deadline) {
  }
}

}  // namespace mirto::platform
