// What the exchange needs, as a small value passed to it: the time-out and the log. Where the
// exchange goes (port number, speed code) is the caller's; the settings file is the front end's.
#pragma once

#include <cstdint>
#include <string>

#include "mirto/mirto.hpp"

namespace mirto::link {

struct ExchangeSettings {
  std::uint8_t TimeoutTicks = kDefaultTimeoutTicks;
  bool LogEnabled = false;
  std::string LogPath = kExchangeLogName;  // the exchange log, when LogEnabled
};

}  // namespace mirto::link
