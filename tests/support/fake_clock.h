// A tick clock for tests: time moves only when the code under test waits (Delay, or a scripted
// port's AwaitInput), so time-outs run in microseconds and the same way every time.
//
//   FakeClock clock(0xFFFE);          // first reading 0xFFFE, at the very start of that tick
//   clock.Ticks()                     // (start + elapsed / kTickPeriod) mod 65536
//   clock.UntilNextTick()             // exact: kTickPeriod - elapsed % kTickPeriod
//   clock.Delay(50ms)                 // advances the time and records the delay
//   clock.Advance(d), AdvanceToNextTick(), Elapsed(), delays()
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "mirto/clock.hpp"

namespace mirto::testing {

class FakeClock final : public Clock {
 public:
  // A tick of the PC timer, rounded to whole microseconds (65536 / 1193182 s).
  static constexpr std::chrono::microseconds kTickPeriod{54925};

  explicit FakeClock(std::uint16_t start_ticks = 0,
                     std::chrono::microseconds into_first_tick = std::chrono::microseconds{0});

  [[nodiscard]] std::uint16_t Ticks() override;
  [[nodiscard]] std::chrono::microseconds UntilNextTick() override;
  void Delay(std::chrono::milliseconds duration) override;

  void Advance(std::chrono::microseconds duration);
  void AdvanceToNextTick() { Advance(UntilNextTick()); }
  // Time passed since construction (the part of the first tick before it does not count).
  [[nodiscard]] std::chrono::microseconds Elapsed() const { return now_ - into_first_tick_; }
  [[nodiscard]] const std::vector<std::chrono::milliseconds>& delays() const { return delays_; }

 private:
  std::uint16_t start_ticks_;
  std::chrono::microseconds into_first_tick_;
  std::chrono::microseconds now_;  // since the start of the first tick
  std::vector<std::chrono::milliseconds> delays_;
};

}  // namespace mirto::testing
