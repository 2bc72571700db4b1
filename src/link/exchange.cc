#include "link/exchange.h"

#include <array>
#include <chrono>
#include <string>

#include "link/exchange_log.h"
#include "link/receive_byte.h"
#include "platform/io_error_stop.h"

namespace mirto::link {
namespace {

// Speed code -> index into the port's divisor table (14400 bit/s, index 8, has no code).
struct SpeedRow {
  std::uint8_t speed_code;
  std::uint8_t speed_index;
  unsigned bits_per_second;
};
inline constexpr std::array<SpeedRow, 7> kSpeedTable = {{
    {0, 5, 2400},
    {1, 6, 4800},
    {2, 7, 9600},
    {3, 9, 19200},
    {4, 10, 38400},
    {5, 11, 57600},
    {6, 12, 115200},
}};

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

// The port is closed exactly once after a good open, also when the program stops on the way.
class OpenPort {
 public:
  explicit OpenPort(platform::Port& port) : port_(port) {
    platform::SetReleaseOnExit([](void* port) { static_cast<platform::Port*>(port)->Close(); }, &port_);
  }
  ~OpenPort() {
    platform::ClearReleaseOnExit();
    port_.Close();
  }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;

 private:
  platform::Port& port_;
};

class ExchangeRun {
 public:
  ExchangeRun(Frame& frame, platform::Port& port, platform::Clock& clock, std::uint8_t timeout_ticks, ExchangeLog& log,
              ExchangeReport& report)
      : frame_(frame),
        request_(frame),
        port_(port),
        clock_(clock),
        timeout_ticks_(timeout_ticks),
        log_(log),
        report_(report) {}

  // From SendEnq to Finish; true when the outcome is success.
  bool Run() {
    State state = State::SendEnq;
    while (state != State::Finish) {
      state = port_.Lost() ? State::Finish : Step(state);
    }
    report_.port_lost = port_.Lost();
    return succeeded_;
  }

 private:
  State Step(State state) {
    switch (state) {
      case State::SendEnq:
        log_.Line(kLogSentEnq);
        port_.SendByte(kEnq);
        return State::AwaitEnqReply;
      case State::AwaitEnqReply:
        return AwaitEnqReply();
      case State::SendCommand:
        log_.Line(kLogSendingCommand);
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

  // Always the caller's request: an answer received in the meantime (refused, incomplete, or one
  // that was waiting from before) has overwritten the frame, and must not go back to the register
  // as a command.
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
    frame_[0] = *count;
    std::uint8_t check = *count;
    log_.Line(kLogGotCount, *count);
    bool complete = true;
    for (int k = 1; k <= *count; ++k) {
      const auto b = Receive();
      if (!b) {
        frame_[k] = 0;
        if (complete) ++report_.answers_incomplete;
        complete = false;
        if (port_.Lost()) {
          // What did not arrive is 0 in the frame.
          for (int rest = k + 1; rest <= *count; ++rest) frame_[rest] = 0;
          return;
        }
        ++answer_failures_;
        continue;
      }
      frame_[k] = *b;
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
    clock_.Delay(kPauseBeforeAnswerAck);
    if (*received_check == check) {
      port_.SendByte(kAck);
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

  Frame& frame_;
  const Frame request_;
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

void WriteHeader(ExchangeLog& log, const Frame& frame, const Settings& settings) {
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

std::optional<std::uint8_t> SpeedIndexOf(std::uint8_t speed_code) {
  for (const SpeedRow& row : kSpeedTable) {
    if (row.speed_code == speed_code) return row.speed_index;
  }
  return std::nullopt;
}

ExchangeResult Exchange(Frame& frame, std::uint8_t port, std::uint8_t speedCode, const Settings& settings,
                        LinkDevices& devices, ExchangeReport* report) {
  ExchangeReport unused;
  ExchangeReport& counts = report != nullptr ? *report : unused;
  counts = {};
  ExchangeLog log = settings.LogEnabled ? ExchangeLog::Open(devices.log_path) : ExchangeLog();
  WriteHeader(log, frame, settings);

  const auto speed_index = SpeedIndexOf(speedCode);
  if (!speed_index) {
    log.EndRecord();
    return ExchangeResult::BadSpeed;
  }
  log.Line(kLogSpeed, speedCode);
  log.Line(kLogPort, port);

  if (!devices.port.Open(port, *speed_index)) {
    counts.not_opened = true;
    log.Line(kLogCannotOpen);
    log.EndRecord();
    return ExchangeResult::NoPort;
  }
  bool succeeded = false;
  {
    const OpenPort open_port(devices.port);
    succeeded = ExchangeRun(frame, devices.port, devices.clock, settings.TimeoutTicks, log, counts).Run();
  }
  log.EndRecord();
  return succeeded ? ExchangeResult::Ok : ExchangeResult::Failed;
}

}  // namespace mirto::link
