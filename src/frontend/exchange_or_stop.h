// The exchange as the `mirto` command runs it: a log that cannot be opened or written is the
// input/output error stop, made here, once the exchange has closed the port.
#pragma once

#include <cstdint>

#include "link/exchange.h"

namespace mirto::frontend {

[[nodiscard]] link::ExchangeResult ExchangeOrStop(const link::Frame& request, link::Frame& answer, std::uint8_t port,
                                                  std::uint8_t speed_code,
                                                  const link::ExchangeSettings& settings, link::LinkDevices& devices);

}  // namespace mirto::frontend
