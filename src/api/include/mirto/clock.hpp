// The PC timer, as the protocol sees it: a tick counter (18.2065 ticks a second, low 16 bits)
// and a delay. Abstract so that tests run the protocol's time-outs without waiting; a Device over
// one is opened with OpenDevice (mirto/port.hpp).
#pragma once

#include <chrono>
#include <cstdint>

namespace mirto {

inline constexpr double kTicksPerSecond = 1193182.0 / 65536.0;  // 18.2065

class Clock {
 public:
  virtual ~Clock() = default;
  // Low 16 bits of the tick counter; wraps from 65535 to 0.
  [[nodiscard]] virtual std::uint16_t Ticks() = 0;
  // How long until the counter next changes.
  [[nodiscard]] virtual std::chrono::microseconds UntilNextTick() = 0;
  virtual void Delay(std::chrono::milliseconds duration) = 0;
};

}  // namespace mirto
