// One complete exchange with the register: open the port, ENQ/ACK/NAK/STX line protocol with its
// retries and time-outs, close the port. The request stays as it is; the answer has its own frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "link/exchange_report.h"
#include "link/exchange_result.h"
#include "link/frame.h"
#include "link/settings.h"
#include "mirto/clock.hpp"
#include "mirto/port.hpp"

namespace mirto::link {

inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kStx = 0x02;

struct LinkDevices {
  Port& port;
  Clock& clock;
};

// Whether a block with a good check byte and the request's command code can answer the request,
// by what the command's own answer says of itself (the exchange compares the codes itself).
using AnswerFits = bool (*)(const Frame& request, const Frame& answer);

// Reads TimeoutTicks, LogEnabled, LogPath and LogSink from `settings`. `report`, when given, is
// reset and then holds what happened on the way: the outcome, and the reason of a failure.
// `answer` starts empty: on 0 it holds the acknowledged answer to this request, bytes past its
// count 0; on 1 the last block whose count arrived, as received; on 3 and 4 nothing.
// Result 0 means answered: the answer carries the request's command code and the register's error
// code (when the request has a code) and `fits` (when given) takes it. A closing handshake that
// fails after that leaves the result 0 and says why in report->closing_fault.
[[nodiscard]] ExchangeResult Exchange(const Frame& request, Frame& answer, std::uint8_t port, std::uint8_t speedCode,
                                      const ExchangeSettings& settings, LinkDevices& devices,
                                      ExchangeReport* report = nullptr, AnswerFits fits = nullptr);

// How the search and command execution reach the register, so that their tests can script it.
using ExchangeFunction =
    std::function<ExchangeResult(const Frame& request, Frame& answer, std::uint8_t port, std::uint8_t speedCode)>;

}  // namespace mirto::link
