#include "link/exchange.h"

#include <array>
#include <chrono>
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

enum class State { SendEnq, AwaitEnqReply, SendCommand, AwaitCommandAck, ReceiveAnswer, EndOfPass, Finish };

// The port is closed exactly once after a good open, before Exchange returns: whatever ends the
// run (a stop signal, a failed log write) reaches the front end only after that.
class OpenPort {
 public:
  explicit OpenPort(platform::Port& port) : port_(port) {}
  ~OpenPort() { port_.Close(); }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;

 private:
  platform::Port& port_;
};

class ExchangeRun {
 public:
  ExchangeRun(const Frame& request, Frame& answer, platform::Port& port, platform::Clock& clock,
              std::uint8_t timeout_ticks, ExchangeLog& log, ExchangeReport& report)
      : request_(request),
        answer_(answer),
        port_(port),
        clock_(clock),
        timeout_ticks_(timeout_ticks),
        log_(log),
        report_(report) {}

  // From SendEnq to Finish; true when the outcome is success. On success the frame holds the last
  // answer that was acknowledged; on failure the last answer whose count arrived, as received.
  bool Run() {
    State state = State::SendEnq;
    while (state != State::Finish) {
      state = port_.Lost() || log_.failed() ? State::Finish : Step(state);
    }
    report_.port_lost = port_.Lost();
    if (!succeeded_) answer_ = received_;
    return succeeded_;
  }

 private:
  State Step(State state) {
    switch (state) {
      case State::SendEnq:
        log_.Line(kLogSentEnq);
        if (log_.failed()) return State::Finish;  // nothing more goes out once the log failed
        port_.SendByte(kEnq);
        return State::AwaitEnqReply;
      case State::AwaitEnqReply:
        return AwaitEnqReply();
      case State::SendCommand:
        log_.Line(kLogSendingCommand);
        if (log_.failed()) return State::Finish;
        SendRequestBlock();
        log_.Text(kLogAwaitingAck);
        return State::AwaitCommandAck;
      case State::AwaitCommandAck:
        return AwaitCommandAck();
      case State::ReceiveAnswer:
        log_.Line(kLogReceivingAnswer);
        ReceiveAnswer();
        return State::EndOfPass;
      case State::EndOfPass:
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

  std::optional<std::uint8_t> Receive() { return ReceiveByte(port_, clock_, timeout_ticks_, log_); }

  // Up to `calls` ReceiveByte calls, until one brings a byte; stops early when the port is lost.
  std::optional<std::uint8_t> ReceiveWithin(int calls) {
    for (int i = 0; i < calls && !port_.Lost(); ++i) {
      if (const auto b = Receive()) return b;
    }
    return std::nullopt;
  }

  State AwaitEnqReply() {
    const auto reply = ReceiveWithin(kEnqReplyWaits);
    if (port_.Lost()) return State::Finish;
    if (!reply) {
      ++enq_failures_;
      ++report_.enq_unanswered;
      return State::EndOfPass;
    }
    if (*reply == kAck) {
      log_.Line(kLogGotAck, *reply);
      if (!command_sent_) stale_answer_ = report_.stale_answer = true;
      return State::ReceiveAnswer;
    }
    if (*reply == kNak) {
      log_.Line(kLogGotNak, *reply);
      if (answer_accepted_) {
        succeeded_ = !stale_answer_;
        return State::Finish;
      }
      command_sent_ = true;
      return State::SendCommand;
    }
    log_.Line(kLogGotOther, *reply);
    ++enq_failures_;
    ++report_.enq_other_replies;
    return State::EndOfPass;
  }

  void SendRequestBlock() {
    ++report_.requests_sent;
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
      log_.Line(kLogAckTimedOut);
      ++command_failures_;
      ++report_.request_ack_timeouts;
      return State::EndOfPass;
    }
    if (*reply == kAck) {
      log_.Line(kLogGotAck, *reply);
      return State::ReceiveAnswer;
    }
    log_.Line(kLogGot, *reply);
    ++command_failures_;
    ++report_.requests_refused;
    return State::EndOfPass;
  }

  // Into a frame of its own: a block that fails its check byte, or breaks off, after an answer
  // was accepted must not take that answer's place.
  void ReceiveAnswer() {
    const auto start = ReceiveWithin(kAnswerStartWaits);
    if (port_.Lost()) return;
    if (!start || *start != kStx) {
      ++answer_failures_;
      ++report_.answers_incomplete;
      return;
    }
    log_.Line(kLogGotStx, *start);
    const auto count = Receive();
    if (!count) {
      if (!port_.Lost()) ++answer_failures_;
      ++report_.answers_incomplete;
      return;
    }
    received_ = Frame{};  // nothing of an earlier block stays past this one's count
    received_[0] = *count;
    std::uint8_t check = *count;
    log_.Line(kLogGotCount, *count);
    bool complete = true;
    for (int k = 1; k <= *count; ++k) {
      const auto b = Receive();
      if (!b) {
        received_[k] = 0;
        if (complete) ++report_.answers_incomplete;
        complete = false;
        if (port_.Lost()) {
          // What did not arrive is 0 in the frame.
          for (int rest = k + 1; rest <= *count; ++rest) received_[rest] = 0;
          return;
        }
        ++answer_failures_;
        continue;
      }
      received_[k] = *b;
      check ^= *b;
      log_.Line(kLogGotByte, *b);
    }
    const auto received_check = Receive();
    if (!received_check) {
      if (!port_.Lost()) ++answer_failures_;
      if (complete) ++report_.answers_incomplete;
      return;
    }
    log_.Line(kLogGotCheck, *received_check);
    if (log_.failed()) return;
    clock_.Delay(kPauseBeforeAnswerAck);
    if (*received_check == check) {
      port_.SendByte(kAck);
      answer_ = received_;  // only an acknowledged answer becomes the caller's
      answer_accepted_ = true;
      ++accepted_answers_;
      ++report_.answers_accepted;
      log_.Line(kLogCheckMatched);
    } else {
      port_.SendByte(kNak);
      ++answer_failures_;
      if (complete) ++report_.answers_bad_check;
      log_.Line(kLogCheckWrong);
    }
  }

  const Frame& request_;
  Frame& answer_;
  Frame received_{};  // the answer block being received, or the last one whose count arrived
  platform::Port& port_;
  platform::Clock& clock_;
  const std::uint8_t timeout_ticks_;
  ExchangeLog& log_;
  ExchangeReport& report_;

  // Counts run over the whole exchange and never wrap; flags are never cleared once set.
  int enq_failures_ = 0;
  int command_failures_ = 0;
  int answer_failures_ = 0;
  int accepted_answers_ = 0;
  bool command_sent_ = false;
  bool stale_answer_ = false;
  bool answer_accepted_ = false;
  bool succeeded_ = false;
};

void WriteHeader(ExchangeLog& log, const Frame& frame, const ExchangeSettings& settings) {
  log.Line(kLogCommand, frame[1]);
  log.Line(kLogTimeout, settings.TimeoutTicks);
  std::string data(kLogData);
  for (int i = 2; i <= frame[0]; ++i) {
    if (i > 2) data += ", ";
    data += std::to_string(frame[i]);
  }
  log.Line(data);
}

}  // namespace

ExchangeResult Exchange(const Frame& request, Frame& answer, std::uint8_t port, std::uint8_t speedCode,
                        const ExchangeSettings& settings, LinkDevices& devices, ExchangeReport* report) {
  answer = Frame{};  // bytes past an answer's count read as 0: they were never written
  ExchangeReport unused;
  ExchangeReport& counts = report != nullptr ? *report : unused;
  counts = {};
  ExchangeLog log = settings.LogEnabled ? ExchangeLog::Open(settings.LogPath) : ExchangeLog();
  // A log that cannot be written ends the exchange where it failed; the caller sees why.
  const auto finish = [&log, &counts](ExchangeResult result) {
    log.EndRecord();
    counts.log_failure = log.failure();
    return log.failed() ? ExchangeResult::Failed : result;
  };
  WriteHeader(log, request, settings);
  if (log.failed()) return finish(ExchangeResult::Failed);

  if (platform::SpeedRowOf(speedCode) == nullptr) return finish(ExchangeResult::BadSpeed);
  log.Line(kLogSpeed, speedCode);
  log.Line(kLogPort, port);
  if (log.failed()) return finish(ExchangeResult::Failed);

  if (!devices.port.Open(port, speedCode)) {
    counts.not_opened = true;
    log.Line(kLogCannotOpen);
    return finish(ExchangeResult::NoPort);
  }
  bool succeeded = false;
  {
    const OpenPort open_port(devices.port);
    succeeded = ExchangeRun(request, answer, devices.port, devices.clock, settings.TimeoutTicks, log, counts).Run();
  }
  return finish(succeeded ? ExchangeResult::Ok : ExchangeResult::Failed);
}

}  // namespace mirto::link
