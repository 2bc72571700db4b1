#include "link/exchange.h"

#include <array>
#include <chrono>
#include <span>
#include <string>

#include "link/exchange_log.h"
#include "link/receive_byte.h"
#include "platform/speed_table.h"

namespace mirto::link {
namespace {

// How many ReceiveByte calls each wait may take.
inline constexpr int kEnqReplyWaits = 6;
inline constexpr int kCommandAckWaits = 3;
inline constexpr int kAnswerStartWaits = 101;

// EndOfPass ends the exchange once a count passes its limit.
inline constexpr int kEnqFailureLimit = 3;
inline constexpr int kCommandFailureLimit = 10;
inline constexpr int kAnswerFailureLimit = 10;
// A pass that ends with an accepted answer counts nowhere else, so a register that answered every
// ENQ with ACK and a good answer would keep the exchange going for ever. A real one has at most a
// stale answer and its own waiting; after this many accepted answers the exchange fails.
inline constexpr int kAcceptedAnswerLimit = 16;

inline constexpr std::chrono::milliseconds kPauseBeforeAnswerAck{50};

// Byte 2 of an answer is the register's error code: a shorter block does not say whether the
// register took the command.
inline constexpr std::uint8_t kErrorCodeByte = 2;

enum class State { SendEnq, AwaitEnqReply, SendCommand, AwaitCommandAck, ReceiveAnswer, EndOfPass, Finish };

// The port is closed exactly once after a good open, before Exchange returns: whatever ends the
// run (a stop signal, a failed log write) reaches the front end only after that.
class OpenPort {
 public:
  explicit OpenPort(Port& port) : port_(port) {}
  ~OpenPort() { port_.Close(); }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;

 private:
  Port& port_;
};

class ExchangeRun {
 public:
  ExchangeRun(const Frame& request, Frame& answer, Port& port, Clock& clock, const ExchangeSettings& settings,
              ExchangeLog& log, ExchangeReport& report, AnswerFits fits)
      : request_(request),
        answer_(answer),
        port_(port),
        clock_(clock),
        timeout_ticks_(settings.TimeoutTicks),
        before_request_(settings.BeforeRequest),
        log_(log),
        report_(report),
        fits_(fits) {}

  // From SendEnq to Finish; true when answered. Then the frame holds the answer to this request;
  // otherwise the last block whose count arrived, as received.
  bool Run() {
    State state = State::SendEnq;
    while (state != State::Finish) {
      if (port_.Lost() || log_.failed()) break;
      if (Stopped()) {
        report_.stopped = true;
        break;
      }
      state = Step(state);
    }
    report_.port_lost = port_.Lost();
    return Conclude();
  }

 private:
  State Step(State state) {
    switch (state) {
      case State::SendEnq:
        log_.Put(LogLineKind::SentEnq);
        if (log_.failed()) return State::Finish;  // nothing more goes out once the log failed
        port_.SendByte(kEnq);
        return State::AwaitEnqReply;
      case State::AwaitEnqReply:
        return AwaitEnqReply();
      case State::SendCommand:
        // Asked only while nothing can have reached the register: stopping then leaves it not sent.
        if (Stoppable() && before_request_ && !before_request_()) {
          report_.stopped = true;
          return State::Finish;
        }
        log_.Put(LogLineKind::SendingCommand);
        if (log_.failed()) return State::Finish;
        SendRequestBlock();
        log_.Put(LogLineKind::AwaitingAck);
        return State::AwaitCommandAck;
      case State::AwaitCommandAck:
        return AwaitCommandAck();
      case State::ReceiveAnswer:
        log_.Put(LogLineKind::ReceivingAnswer);
        ReceiveAnswer();
        return State::EndOfPass;
      case State::EndOfPass:
        if (report_.answers_differ) {
          report_.limit = ExchangeLimit::AnswersDiffer;  // decided: neither can be told to be the answer
          return State::Finish;
        }
        if (enq_failures_ > kEnqFailureLimit || command_failures_ > kCommandFailureLimit ||
            answer_failures_ > kAnswerFailureLimit || accepted_answers_ >= kAcceptedAnswerLimit) {
          report_.limit = enq_failures_ > kEnqFailureLimit           ? ExchangeLimit::Enq
                          : command_failures_ > kCommandFailureLimit ? ExchangeLimit::Command
                          : answer_failures_ > kAnswerFailureLimit   ? ExchangeLimit::Answer
                                                                     : ExchangeLimit::AcceptedAnswers;
          return State::Finish;
        }
        return State::SendEnq;
      case State::Finish:
        break;
    }
    return State::Finish;
  }

  // The register may have the request: a block went out and was acknowledged, or got a reply that
  // was neither ACK nor NAK (or none) and the register has not said since that it is idle.
  [[nodiscard]] bool MayHaveReached() const { return request_taken_ || request_in_doubt_; }
  // A stop ends the exchange only while nothing the register does can depend on it.
  [[nodiscard]] bool Stoppable() const { return !MayHaveReached(); }
  [[nodiscard]] bool Stopped() const { return Stoppable() && port_.StopAsked(); }

  // The result, the outcome and the frame, once the state machine has ended.
  bool Conclude() {
    if (own_answer_ && !report_.answers_differ) {
      answer_ = *own_answer_;
      report_.outcome = ExchangeOutcome::Answered;
      if (!closed_by_nak_) report_.closing_fault = ClosingFaultNow();
      return true;
    }
    answer_ = received_;
    report_.outcome = MayHaveReached() ? ExchangeOutcome::MayHaveExecuted : ExchangeOutcome::NotSent;
    return false;
  }

  [[nodiscard]] ClosingFault ClosingFaultNow() const {
    if (report_.port_lost) return ClosingFault::Lost;
    switch (report_.limit) {
      case ExchangeLimit::Enq:
        return last_enq_fault_;
      case ExchangeLimit::AcceptedAnswers:
        return ClosingFault::Repeated;
      case ExchangeLimit::Answer:
        return ClosingFault::BrokenRepeats;
      case ExchangeLimit::None:
      case ExchangeLimit::Command:
      case ExchangeLimit::AnswersDiffer:
        break;
    }
    return ClosingFault::NoReply;
  }

  // A block with a good check byte answers this request only if it carries the request's code
  // and the register's error code (a request of count 0 carries no code to compare) and what the
  // command's answer says of itself holds. An answer too short for the command's layout (an
  // error code alone) still fits.
  [[nodiscard]] bool Fits(const Frame& block) const {
    if (request_[0] == 0) return true;
    if (block[0] < kErrorCodeByte || block[1] != request_[1]) return false;
    return fits_ == nullptr || fits_(request_, block);
  }

  std::optional<std::uint8_t> Receive() {
    return ReceiveByte(port_, clock_, timeout_ticks_, log_, Stoppable());
  }

  // Up to `calls` ReceiveByte calls, until one brings a byte; stops early when the port is lost
  // or a stop ends the exchange.
  std::optional<std::uint8_t> ReceiveWithin(int calls) {
    for (int i = 0; i < calls && !port_.Lost() && !Stopped(); ++i) {
      if (const auto b = Receive()) return b;
    }
    return std::nullopt;
  }

  [[nodiscard]] bool Ended() const { return port_.Lost() || Stopped(); }

  State AwaitEnqReply() {
    const auto reply = ReceiveWithin(kEnqReplyWaits);
    if (Ended()) return State::Finish;
    if (!reply) {
      ++enq_failures_;
      ++report_.enq_unanswered;
      last_enq_fault_ = ClosingFault::NoReply;
      return State::EndOfPass;
    }
    if (*reply == kAck) {
      log_.Put(LogLineKind::GotAck, *reply);
      if (!command_sent_) report_.stale_answer = true;
      // An answer is waiting after a request block that got no clear reply: the register took it.
      if (request_in_doubt_) request_taken_ = true;
      return State::ReceiveAnswer;
    }
    if (*reply == kNak) {
      log_.Put(LogLineKind::GotNak, *reply);
      if (own_answer_) {
        closed_by_nak_ = true;
        return State::Finish;
      }
      if (answer_accepted_) return State::Finish;  // a stale answer: the outcome stays failed
      // Idle, with no answer waiting: a request block that got no clear reply did not arrive.
      request_in_doubt_ = false;
      // Under a stop a request that the register took is not sent again.
      if (request_taken_ && port_.StopAsked()) return State::Finish;
      command_sent_ = true;
      return State::SendCommand;
    }
    log_.Put(LogLineKind::GotOther, *reply);
    ++enq_failures_;
    ++report_.enq_other_replies;
    last_enq_fault_ = ClosingFault::OtherReply;
    return State::EndOfPass;
  }

  void SendRequestBlock() {
    ++report_.requests_sent;
    if (!request_taken_) request_in_doubt_ = true;  // from its first byte on, it may arrive
    port_.SendByte(kStx);
    const std::uint8_t count = request_[0];
    std::uint8_t check = 0;
    for (int i = 0; i <= count; ++i) {
      port_.SendByte(request_[i]);
      check ^= request_[i];
    }
    port_.SendByte(check);
    port_.Drain();  // the whole block is on the line before the wait for its ACK starts
  }

  State AwaitCommandAck() {
    const auto reply = ReceiveWithin(kCommandAckWaits);
    if (port_.Lost()) return State::Finish;
    if (!reply) {
      log_.Put(LogLineKind::AckTimedOut);
      ++command_failures_;
      ++report_.request_ack_timeouts;
      return State::EndOfPass;
    }
    if (*reply == kAck) {
      log_.Put(LogLineKind::GotAck, *reply);
      request_taken_ = true;
      return State::ReceiveAnswer;
    }
    log_.Put(LogLineKind::Got, *reply);
    if (*reply == kNak) request_in_doubt_ = false;  // refused: the register did not take it
    ++command_failures_;
    ++report_.requests_refused;
    return State::EndOfPass;
  }

  // Counts one answer failure; true once the count has passed its limit, which decides the
  // exchange's end: the rest of the pass is not waited for.
  bool AnswerFailed() {
    ++answer_failures_;
    return answer_failures_ > kAnswerFailureLimit;
  }

  // Into a frame of its own: a block that fails its check byte, or breaks off, after an answer
  // was accepted must not take that answer's place.
  void ReceiveAnswer() {
    const auto start = ReceiveWithin(kAnswerStartWaits);
    if (Ended()) return;
    if (!start || *start != kStx) {
      (void)AnswerFailed();
      ++report_.answers_incomplete;
      return;
    }
    log_.Put(LogLineKind::GotStx, *start);
    const auto count = Receive();
    if (!count) {
      if (!Ended()) (void)AnswerFailed();
      ++report_.answers_incomplete;
      return;
    }
    received_ = Frame{};  // nothing of an earlier block stays past this one's count
    received_[0] = *count;
    std::uint8_t check = *count;
    log_.Put(LogLineKind::GotCount, *count);
    bool complete = true;
    for (int k = 1; k <= *count; ++k) {
      const auto b = Receive();
      if (!b) {
        received_[k] = 0;  // what did not arrive is 0 in the frame
        if (complete) ++report_.answers_incomplete;
        complete = false;
        if (Ended() || AnswerFailed()) return;
        continue;
      }
      received_[k] = *b;
      check ^= *b;
      log_.Put(LogLineKind::GotByte, *b);
    }
    const auto received_check = Receive();
    if (!received_check) {
      if (!Ended()) (void)AnswerFailed();
      if (complete) ++report_.answers_incomplete;
      return;
    }
    log_.Put(LogLineKind::GotCheck, *received_check);
    if (log_.failed()) return;
    clock_.Delay(kPauseBeforeAnswerAck);
    if (*received_check != check) {
      port_.SendByte(kNak);
      (void)AnswerFailed();
      if (complete) ++report_.answers_bad_check;
      log_.Put(LogLineKind::CheckWrong);
      return;
    }
    // A stale answer (before the request went out) is taken as the register sends it, and fails
    // the exchange; after the request, only a block that can answer it is taken.
    if (command_sent_ && !Fits(received_)) {
      port_.SendByte(kNak);
      (void)AnswerFailed();
      ++report_.answers_not_fitting;
      log_.Put(LogLineKind::NotThisCommand);
      return;
    }
    port_.SendByte(kAck);
    answer_accepted_ = true;
    ++accepted_answers_;
    ++report_.answers_accepted;
    log_.Put(LogLineKind::CheckMatched);
    if (!command_sent_) return;
    if (own_answer_ && *own_answer_ != received_) {
      report_.answers_differ = true;
    } else {
      own_answer_ = received_;
    }
  }

  const Frame& request_;
  Frame& answer_;
  Frame received_{};  // the answer block being received, or the last one whose count arrived
  std::optional<Frame> own_answer_;  // the answer to this request, acknowledged
  Port& port_;
  Clock& clock_;
  const std::uint8_t timeout_ticks_;
  const std::function<bool()>& before_request_;
  ExchangeLog& log_;
  ExchangeReport& report_;
  const AnswerFits fits_;

  // Counts run over the whole exchange and never wrap; flags are never cleared once set, but for
  // request_in_doubt_, which the register's word clears.
  int enq_failures_ = 0;
  int command_failures_ = 0;
  int answer_failures_ = 0;
  int accepted_answers_ = 0;
  bool command_sent_ = false;
  bool answer_accepted_ = false;
  bool request_taken_ = false;     // a request block was acknowledged (or an answer to it came)
  bool request_in_doubt_ = false;  // a request block got neither ACK nor NAK, and no idle NAK since
  bool closed_by_nak_ = false;     // the closing ENQ after the answer got NAK
  ClosingFault last_enq_fault_ = ClosingFault::NoReply;
};

void WriteHeader(ExchangeLog& log, const Frame& frame, const ExchangeSettings& settings) {
  log.Put(LogLineKind::Command, frame[1]);
  log.Put(LogLineKind::Timeout, settings.TimeoutTicks);
  log.PutData(std::span<const std::uint8_t>(frame).subspan(2, frame[0] >= 2 ? frame[0] - 1 : 0));
}

}  // namespace

ExchangeResult Exchange(const Frame& request, Frame& answer, std::uint8_t port, std::uint8_t speedCode,
                        const ExchangeSettings& settings, LinkDevices& devices, ExchangeReport* report,
                        AnswerFits fits) {
  answer = Frame{};  // bytes past an answer's count read as 0: they were never written
  ExchangeReport unused;
  ExchangeReport& counts = report != nullptr ? *report : unused;
  counts = {};
  ExchangeLog log =
      settings.LogEnabled ? ExchangeLog::Open(settings.LogPath, &settings.LogSink, settings.LogCancel) : ExchangeLog(&settings.LogSink);
  // A log that cannot be written ends the exchange where it failed; the caller sees why.
  const auto finish = [&log, &counts](ExchangeResult result) {
    log.EndRecord();
    counts.log_failure = log.failure();
    if (!log.failed()) return result;
    // The answer is not handed on: the run ends at the log. The register has it all the same.
    if (counts.outcome == ExchangeOutcome::Answered) {
      counts.outcome = ExchangeOutcome::MayHaveExecuted;
      counts.closing_fault = ClosingFault::None;
    }
    return ExchangeResult::Failed;
  };
  WriteHeader(log, request, settings);
  if (log.failed()) return finish(ExchangeResult::Failed);

  if (platform::SpeedRowOf(speedCode) == nullptr) return finish(ExchangeResult::BadSpeed);
  log.Put(LogLineKind::Speed, speedCode);
  log.Put(LogLineKind::Port, port);
  if (log.failed()) return finish(ExchangeResult::Failed);

  if (!devices.port.Open(port, speedCode)) {
    counts.not_opened = true;
    log.Put(LogLineKind::CannotOpen);
    return finish(ExchangeResult::NoPort);
  }
  bool succeeded = false;
  {
    const OpenPort open_port(devices.port);
    succeeded = ExchangeRun(request, answer, devices.port, devices.clock, settings, log, counts, fits).Run();
  }
  return finish(succeeded ? ExchangeResult::Ok : ExchangeResult::Failed);
}

}  // namespace mirto::link
