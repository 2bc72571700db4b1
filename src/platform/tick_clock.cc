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

}  // namespace

TickClock::TickClock() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

std::uint16_t TickClock::Ticks() { return static_cast<std::uint16_t>(ReadTicks().ticks); }

std::chrono::microseconds TickClock::UntilNextTick() {
  const std::uint64_t nanos = ReadTicks().nanos_to_next;
  return std::chrono::microseconds{static_cast<std::int64_t>((nanos + 999) / 1000)};
}

namespace {
constexpr std::chrono::microseconds kSpunStretch{300};
}  // namespace

void TickClock::Delay(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto total_nanos = static_cast<long long>(deadline.tv_nsec) + (duration.count() % 1000) * 1000000LL;
  deadline.tv_sec += static_cast<time_t>(duration.count() / 1000 + total_nanos / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(total_nanos % 1000000000LL);
  // A sleep ends late by the machine's wake-up latency (well over 100 us on a virtual machine);
  // sleep to just short of the deadline and spin the last stretch, so the pause ends on time.
  timespec wake = deadline;
  if (duration > kSpunStretch) {
    wake.tv_nsec -= static_cast<long>(std::chrono::nanoseconds(kSpunStretch).count());
    if (wake.tv_nsec < 0) {
      wake.tv_nsec += 1000000000L;
      wake.tv_sec -= 1;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
  timespec now;
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec < deadline.tv_nsec));
}

}  // namespace mirto::platform
