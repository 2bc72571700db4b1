// The PC timer tick counter on the monotonic clock: ticks of 65536 / 1193182 s (54.925 ms), low
// 16 bits, so that the protocol's wrap rule for elapsed ticks holds as on the PC.
#pragma once

#include <chrono>
#include <cstdint>

#include "mirto/clock.hpp"

namespace mirto::platform {

class TickClock final : public Clock {
 public:
  // Also narrows this process's timer slack, which would otherwise let every timed wake, the
  // pause before ACK among them, come up to 50 us late.
  TickClock();
  [[nodiscard]] std::uint16_t Ticks() override;
  // Exact: rounded up to the microsecond, so that a wait this long sees the counter changed.
  [[nodiscard]] std::chrono::microseconds UntilNextTick() override;
  // Sleeps to an absolute deadline on the monotonic clock; a signal does not cut it short.
  void Delay(std::chrono::milliseconds duration) override;
};

}  // namespace mirto::platform
