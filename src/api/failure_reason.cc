/*
 * Turns the record of an exchange into one Failure and a sentence for the caller. ReasonOf goes
 * from the most certain cause to the least: the log, the result code, a stop or a lost device,
 * then the limit that ended the exchange, with the counters choosing among its causes. When the
 * port could not be had it hands over to OpenReason. ClosingWarning serves the other case, a
 * command that was answered but whose closing went wrong.
 */
#include "api/failure_reason.h"

#include <cstring>

namespace mirto::api {
namespace {

std::string Times(int n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

// A refusal with no system error, and the case of no open failure at all, leave the switch and
// share the last message: the device opened but did not take the line settings.
Reason OpenReason(const ReasonInputs& in) {
  switch (in.open_failure) {
    case platform::OpenFailure::NotPresent:
      return {Failure::NotPresent, "port not present: " + in.device};
    case platform::OpenFailure::NotTerminal:
      return {Failure::NotTerminal, "not a terminal: " + in.device};
    case platform::OpenFailure::Busy: {
      std::string text = "port busy: " + in.device;
      if (in.lock_holder) {
        text += " is held by process " + std::to_string(in.lock_holder->pid);
        if (!in.lock_holder->command.empty()) text += " (" + in.lock_holder->command + ")";
      }
      return {Failure::Busy, text};
    }
    case platform::OpenFailure::Cancelled:
      return {Failure::Cancelled, "cancelled"};
    case platform::OpenFailure::BadSpeed:
      return {Failure::BadSpeed, "speed code " + std::to_string(in.speed_code) + " out of range"};
    case platform::OpenFailure::None:
      break;
    case platform::OpenFailure::Refused:
      if (in.open_error != 0) return {Failure::Other, "cannot open " + in.device + ": " + std::strerror(in.open_error)};
      break;
  }
  return {Failure::Other, "the device did not take the line settings: " + in.device};
}

}  // namespace

Reason ReasonOf(const ReasonInputs& in) {
  const link::ExchangeReport& r = in.report;
  // Comes before the result, so a failed log is named even when the port or the register failed as
  // well.
  if (r.log_failure) {
    return {Failure::LogFailed, "exchange log " + files::FileErrorText(*r.log_failure)};
  }
  switch (in.result) {
    case link::ExchangeResult::Ok:
      return {};
    case link::ExchangeResult::BadSpeed:
      return {Failure::BadSpeed, "speed code " + std::to_string(in.speed_code) + " out of range"};
    case link::ExchangeResult::NoPort:
      // Asked before the open failure, which may be left from an earlier attempt when a cancel
      // kept the port from being opened.
      if (in.cancelled) return {Failure::Cancelled, "cancelled"};
      return OpenReason(in);
    case link::ExchangeResult::Failed:
      break;
  }
  if (r.stopped) return {Failure::Cancelled, "cancelled"};
  if (r.port_lost) return {Failure::DeviceLost, "device lost: " + in.device};
  switch (r.limit) {
    case link::ExchangeLimit::AnswersDiffer:
      return {Failure::AnswersDiffer, "two different answers to one request"};
    case link::ExchangeLimit::AcceptedAnswers:
      return {Failure::StaleAnswerLimit,
              "stale-answer limit: the register sent " + std::to_string(r.answers_accepted) + " answers"};
    case link::ExchangeLimit::Answer:
      // The most frequent fault gives the reason, and here it must beat both others: counts of 3
      // not fitting, 2 with a bad check byte and 1 incomplete give "answer not to this command 3
      // times", while 2, 2 and 0 go on to the check byte.
      if (r.answers_not_fitting > r.answers_bad_check && r.answers_not_fitting > r.answers_incomplete) {
        return {Failure::AnswerNotFitting, "answer not to this command " + Times(r.answers_not_fitting)};
      }
      // A tie between these two goes to the check byte.
      if (r.answers_bad_check >= r.answers_incomplete) {
        return {Failure::AnswerCheckWrong, "answer check byte wrong " + Times(r.answers_bad_check)};
      }
      return {Failure::AnswerIncomplete, "answer incomplete " + Times(r.answers_incomplete)};
    case link::ExchangeLimit::Command:
      // A request that got no acknowledgement in time counts as refused: 2 refusals and 1 time-out
      // read "request refused 3 times".
      return {Failure::RequestRefused, "request refused " + Times(r.requests_refused + r.request_ack_timeouts)};
    case link::ExchangeLimit::Enq:
      // On a tie silence wins over unexpected replies.
      if (r.enq_unanswered >= r.enq_other_replies) return {Failure::NoReplyToEnq, "no reply to ENQ"};
      return {Failure::BadReplyToEnq, "unexpected reply to ENQ " + Times(r.enq_other_replies)};
    case link::ExchangeLimit::None:
      break;
  }
  // The count of requests is tested because the message promises that the request was not sent.
  if (r.stale_answer && r.requests_sent == 0) {
    return {Failure::StaleAnswer, "stale answer: the register sent an answer from before, the request was not sent"};
  }
  // The flag alone comes last: a cancel that arrived as the exchange was failing by itself does
  // not hide the cause found above.
  if (in.cancelled) return {Failure::Cancelled, "cancelled"};
  return {Failure::Other, "the exchange failed"};
}

// Returns an empty string when the closing went well. Fill asks for it only after result Ok, so
// each text begins by saying that the answer did arrive.
std::string ClosingWarning(const link::ExchangeReport& report, const std::string& device) {
  switch (report.closing_fault) {
    case link::ClosingFault::None:
      break;
    case link::ClosingFault::NoReply:
      return "answered, but the closing ENQ got no reply";
    case link::ClosingFault::OtherReply:
      return "answered, but the closing ENQ got other bytes";
    case link::ClosingFault::Lost:
      return "answered, but the device was lost before the closing ENQ was answered: " + device;
    case link::ClosingFault::Repeated:
      return "answered, but the register kept sending its answer (" + Times(report.answers_accepted) + ")";
    case link::ClosingFault::BrokenRepeats:
      return "answered, but the register kept sending its answer damaged";
  }
  return {};
}

}  // namespace mirto::api
