// Waiting for one received byte, at most `TimeoutTicks` timer ticks.
#pragma once

#include <cstdint>
#include <optional>

#include "link/exchange_log.h"
#include "mirto/clock.hpp"
#include "mirto/port.hpp"

namespace mirto::link {

// The byte, or nothing after the time-out (logged as "Таймаут 2") or when the port is lost (not
// logged; the caller sees port.Lost()); when `stoppable`, also nothing (not logged) as soon as a
// stop is asked (port.StopAsked()). The time-out comes once more than `timeout_ticks` ticks
// have passed since the call, counted modulo 65536: between timeout_ticks and timeout_ticks + 1
// tick periods after the call, at the next tick for 0. Between polls it waits for input until the
// next tick at the longest, so it neither burns a core nor overshoots the time-out.
[[nodiscard]] std::optional<std::uint8_t> ReceiveByte(Port& port, Clock& clock,
                                                      std::uint8_t timeout_ticks, ExchangeLog& log,
                                                      bool stoppable = false);

}  // namespace mirto::link
