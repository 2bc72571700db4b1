// The reason of a failed exchange, in words and as a value, from what the exchange counted and
// what the port saw; nothing is guessed from the result alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/exchange_report.h"
#include "link/exchange_result.h"
#include "mirto/mirto.hpp"
#include "platform/serial_tty.h"

namespace mirto::api {

struct ReasonInputs {
  link::ExchangeResult result = link::ExchangeResult::Failed;
  link::ExchangeReport report;
  platform::OpenFailure open_failure = platform::OpenFailure::None;
  int open_error = 0;  // the errno behind OpenFailure::Refused, when a path was at fault
  std::optional<platform::LockHolder> lock_holder;
  std::string device;  // the path, or "COMn", as the messages name it
  int speed_code = 0;
  bool cancelled = false;
};

struct Reason {
  Failure failure = Failure::None;
  std::string text;
};

[[nodiscard]] Reason ReasonOf(const ReasonInputs& in);

// The warning beside an answer whose closing handshake did not end with the register's NAK;
// empty when it did.
[[nodiscard]] std::string ClosingWarning(const link::ExchangeReport& report, const std::string& device);

// Appended to the reason of a failure after which the register may have carried the command out.
inline constexpr std::string_view kMayHaveExecuted = ": may have been executed";

}  // namespace mirto::api
