// The library's Device as `mirto` uses it: over the command's own port and clock, in.dat's bytes
// as they are, the batch run's input rules, and the log opened by the first exchange that writes
// it, as ever.
#pragma once

#include <cstdint>

#include "settings_file.h"
#include "mirto/mirto.hpp"
#include "mirto/port.hpp"

namespace mirto::frontend {

// Where the program's Devices talk: the serial devices of the ports when none is given (the
// program), or a port and a clock of the caller's (its tests).
struct PortAndClock {
  Port* port = nullptr;
  Clock* clock = nullptr;
};

// At `port` and `speed_code`; any speed code is taken, so that one out of range (mirtof.cfg may
// hold 7 or 8) ends each exchange with result 4, nothing sent.
[[nodiscard]] Device OpenCommandDevice(const Settings& settings, const PortAndClock& devices, std::uint8_t port,
                                       std::uint8_t speed_code);

// A log that could not be written is the error stop, after the port was closed; a stop signal
// that cut the write short ends the process by that signal instead.
void StopIfLogFailed(const CommandResult& result);

}  // namespace mirto::frontend
