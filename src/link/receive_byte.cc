/*
 * Polls the port until a byte, a loss, a permitted stop or the time-out ends the wait.
 */
#include "link/receive_byte.h"

namespace mirto::link {

std::optional<std::uint8_t> ReceiveByte(Port& port, Clock& clock, std::uint8_t timeout_ticks,
                                        ExchangeLog& log, bool stoppable) {
  const std::uint16_t start = clock.Ticks();
  for (;;) {
    // Polled first, so a byte already there wins over a loss or time-out.
    if (const auto b = port.PollByte()) return b;
    if (port.Lost() || (stoppable && port.StopAsked())) return std::nullopt;
    // The cast survives a counter wrap: start 65530 and now 4 give 10.
    const auto elapsed = static_cast<std::uint16_t>(clock.Ticks() - start);
    if (elapsed > timeout_ticks) {
      log.Put(LogLineKind::TimedOut);
      return std::nullopt;
    }
    port.AwaitInput(clock.UntilNextTick());
  }
}

}  // namespace mirto::link
