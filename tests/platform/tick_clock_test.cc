// The real tick clock, without waiting: readings are consistent with ticks of 54.925 ms.
#include "platform/tick_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace mirto::platform {
namespace {

TEST(TickClock, NextTickIsWithinOnePeriod) {
  TickClock clock;
  for (int i = 0; i < 1000; ++i) {
    const auto until = clock.UntilNextTick();
    EXPECT_GT(until.count(), 0);
    EXPECT_LE(until.count(), 54926);
  }
}

TEST(TickClock, TicksFollowTheMonotonicClock) {
  TickClock clock;
  const std::uint16_t first = clock.Ticks();
  const auto start = std::chrono::steady_clock::now();
  std::uint16_t last = first;
  // Only reads, no sleeping: a few microseconds of work.
  for (int i = 0; i < 1000; ++i) last = clock.Ticks();
  const auto spent = std::chrono::steady_clock::now() - start;
  const auto ticks = static_cast<std::uint16_t>(last - first);
  EXPECT_LE(ticks, std::chrono::duration_cast<std::chrono::microseconds>(spent).count() / 54925 + 1);
}

}  // namespace
}  // namespace mirto::platform
