// What the exchange needs, as a small value passed to it: the time-out and the log (a file, a sink
// of its lines, or both). Where the exchange goes (port number, speed code) is the caller's; the
// settings file is the front end's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "link/log_line.h"
#include "mirto/mirto.hpp"
#include "files/interruptible_wait.h"

namespace mirto::link {

struct ExchangeSettings {
  std::uint8_t TimeoutTicks = kDefaultTimeoutTicks;
  bool LogEnabled = false;
  std::string LogPath = kExchangeLogName;  // the exchange log, when LogEnabled
  LogLineSink LogSink;                     // takes the log's lines as they come, file or none
  files::CancelFlag LogCancel = nullptr;  // ends the wait for a log device that is not ready
  // Asked before each request block goes out (the port open, the register idle): false ends the
  // exchange there as stopped, the request not sent. Empty: every block goes.
  std::function<bool()> BeforeRequest;
};

}  // namespace mirto::link
