// The search mode: probes COM1..COM4 at every speed code, in the library's search walk
// (SearchPlaces), for a register that answers, and reports on the console where one was found.
#pragma once

#include <cstdint>
#include <functional>

#include "console.h"
#include "mirto/mirto.hpp"

namespace mirto::frontend {

// One probe: the device-type command at that port and speed code, and its exchange's result.
using SearchProbe = std::function<ExchangeResult(std::uint8_t port, std::uint8_t speed_code)>;

// Row 1: the header and the last progress text; below it one report line per port that answered,
// then the closing message. The first speed code that answers on a port ends that port's probes.
void SearchDevices(Console& console, const SearchProbe& probe);

}  // namespace mirto::frontend
