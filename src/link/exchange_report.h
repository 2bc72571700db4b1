// What happened during one exchange, counted as it went: the reason a failed exchange gives its
// caller comes from here, not from guessing at the result afterwards.
#pragma once

#include <cstdint>
#include <optional>

#include "mirto/mirto.hpp"
#include "files/file_error.h"

namespace mirto::link {

// Which count passed its limit and so ended the exchange.
enum class ExchangeLimit : std::uint8_t { None, Enq, Command, Answer, AcceptedAnswers, AnswersDiffer };

// What the register may have done with the request, as far as the line tells.
enum class ExchangeOutcome : std::uint8_t {
  NotSent,          // the register never took the request: nothing acknowledged it and no answer to it came
  Answered,         // an answer to this request arrived with a good check byte and was acknowledged
  MayHaveExecuted,  // the register took the request (or may have), and no answer to it was accepted
};

// Why the closing handshake after the answer did not end with the register's NAK. The answer
// stands; the caller hears of this as a warning.
enum class ClosingFault : std::uint8_t {
  None,
  NoReply,         // the closing ENQ got no reply
  OtherReply,      // the closing ENQ got bytes other than ACK or NAK
  Lost,            // the device failed or went away
  Repeated,        // the register kept sending the same answer again
  BrokenRepeats,   // the register sent its answer again, damaged, until the answer failures passed their limit
};

// The counts are the ones a CommandResult carries (mirto::ExchangeCounts, named once there); the
// rest is what the reason and the outcome are made from.
struct ExchangeReport : ExchangeCounts {
  bool stale_answer = false;      // the register had an answer waiting from before this exchange
  bool answers_differ = false;    // two acknowledged answers to the request differ: neither is the answer
  ExchangeLimit limit = ExchangeLimit::None;
  bool port_lost = false;         // the device failed or went away during the exchange
  bool stopped = false;           // a stop or cancel ended the exchange before the register took the request
  bool not_opened = false;        // the port could not be opened
  ExchangeOutcome outcome = ExchangeOutcome::NotSent;
  ClosingFault closing_fault = ClosingFault::None;  // with Answered only
  // The exchange log could not be opened or written: the exchange ended there (result 1), with
  // the port closed; the front end decides what follows.
  std::optional<files::FileError> log_failure;
};

}  // namespace mirto::link
