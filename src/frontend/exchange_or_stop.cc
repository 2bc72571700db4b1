#include "frontend/exchange_or_stop.h"

#include "platform/io_error_stop.h"
#include "platform/stop_signals.h"

namespace mirto::frontend {

link::ExchangeResult ExchangeOrStop(const link::Frame& request, link::Frame& answer, std::uint8_t port,
                                    std::uint8_t speed_code, const link::ExchangeSettings& settings, link::LinkDevices& devices) {
  link::ExchangeReport report;
  const link::ExchangeResult result = link::Exchange(request, answer, port, speed_code, settings, devices, &report);
  if (report.log_failure) {
    // A stop signal that cut a log write short ends the process by that signal, as ever.
    platform::EndIfStopRequested();
    platform::IoErrorStop(*report.log_failure);
  }
  return result;
}

}  // namespace mirto::frontend
