/*
 * Keeps one time count from the start of the first tick and derives its readings from it; Advance,
 * called directly or by Delay, moves it forwards only.
 */
#include "support/fake_clock.h"

namespace mirto::testing {

FakeClock::FakeClock(std::uint16_t start_ticks, std::chrono::microseconds into_first_tick)
    : start_ticks_(start_ticks), into_first_tick_(into_first_tick % kTickPeriod), now_(into_first_tick_) {}

std::uint16_t FakeClock::Ticks() {
  // Three whole ticks after 0xFFFE the reading is 0x0001.
  return static_cast<std::uint16_t>(start_ticks_ + static_cast<std::uint64_t>(now_ / kTickPeriod));
}

std::chrono::microseconds FakeClock::UntilNextTick() { return kTickPeriod - now_ % kTickPeriod; }

void FakeClock::Delay(std::chrono::milliseconds duration) {
  delays_.push_back(duration);
  Advance(duration);
}

void FakeClock::Advance(std::chrono::microseconds duration) {
  if (duration.count() > 0) now_ += duration;
}

}  // namespace mirto::testing
