// What happened during one exchange, counted as it went: the reason a failed exchange gives its
// caller comes from here, not from guessing at the result afterwards.
#pragma once

#include <cstdint>

namespace mirto::link {

// Which count passed its limit and so ended the exchange.
enum class ExchangeLimit : std::uint8_t { None, Enq, Command, Answer, AcceptedAnswers };

struct ExchangeReport {
  int enq_unanswered = 0;     // ENQ passes that got no reply within the wait
  int enq_other_replies = 0;  // ENQ passes answered by a byte other than ACK or NAK
  int requests_sent = 0;      // request blocks put on the line
  int requests_refused = 0;   // request blocks answered by something other than ACK (NAK, noise)
  int request_ack_timeouts = 0;  // request blocks that got no reply at all
  int answers_bad_check = 0;  // answer blocks whose check byte was wrong (NAK sent)
  int answers_incomplete = 0; // answers that did not start, or stopped before their check byte
  int answers_accepted = 0;   // answer blocks taken with ACK
  bool stale_answer = false;      // the register had an answer waiting from before this exchange
  ExchangeLimit limit = ExchangeLimit::None;
  bool port_lost = false;         // the device failed or went away during the exchange
  bool not_opened = false;        // the port could not be opened
};

}  // namespace mirto::link
