// The search mode: probes COM1..COM4 at speed codes 0..6 for a register that answers and reports
// on the console where one was found.
#pragma once

#include "link/exchange.h"
#include "codec/command_codes.h"
#include "platform/console.h"

namespace mirto::frontend {

inline constexpr std::uint8_t kProbeCommand = codec::kDeviceType;

// Row 1: the header and the last progress text; below it one report line per port that answered,
// then the closing message. The first speed code that answers on a port ends that port's probes.
void SearchDevices(platform::Console& console, const link::ExchangeFunction& exchange);

}  // namespace mirto::frontend
