// One complete exchange with the register: open the port, ENQ/ACK/NAK/STX line protocol with its
// retries and time-outs, answer in place of the request, close the port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "link/exchange_report.h"
#include "link/exchange_result.h"
#include "link/frame.h"
#include "link/settings.h"
#include "platform/clock.h"
#include "platform/port.h"

namespace mirto::link {

inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kStx = 0x02;

inline constexpr char kExchangeLogName[] = "downlev.log";

struct LinkDevices {
  platform::Port& port;
  platform::Clock& clock;
  std::string log_path = kExchangeLogName;
};

// Speed code 0..6 -> divisor table index; nothing for any other code.
[[nodiscard]] std::optional<std::uint8_t> SpeedIndexOf(std::uint8_t speed_code);

// Reads TimeoutTicks and LogEnabled from `settings`. `report`, when given, is reset and then
// holds what happened on the way (for the reason of a failure).
[[nodiscard]] ExchangeResult Exchange(Frame& frame, std::uint8_t port, std::uint8_t speedCode,
                                      const Settings& settings, LinkDevices& devices,
                                      ExchangeReport* report = nullptr);

// How the search and command execution reach the register, so that their tests can script it.
using ExchangeFunction = std::function<ExchangeResult(Frame& frame, std::uint8_t port, std::uint8_t speedCode)>;

}  // namespace mirto::link
