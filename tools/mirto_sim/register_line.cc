/*
 * Turns the driver's bytes into steps appended to `out`, as a state machine that holds one request
 * block and one answer. Receive gives a byte to the block being collected, and only between blocks
 * reads it as a control byte. A complete block goes through BlockComplete to the model; the answer
 * stays in `answer_` so that Enq can send it again until the driver's ACK, after which an ENQ
 * normally gets NAK and closes the exchange. The faults live in a private copy, whose counters run
 * down as they fire.
 */
#include "register_line.h"

#include <cstdio>

namespace mirto::sim {
namespace {

// Garbage for the noise faults: never one of the protocol's control bytes.
constexpr std::uint8_t kNoise[] = {0x00, 0xFF, 0x55, 0xAA, 0x30, 0x0D, 0x0A, 0x7F};
constexpr std::uint8_t kNoiseBeforeAnswer = 0xFF;
constexpr std::uint8_t kJunkPattern = 0x55;
constexpr std::uint8_t kFieldStructureQuery = 0x2E;

void Send(std::vector<Step>& out, std::uint8_t b, bool control = false) {
  out.push_back({Step::Kind::Byte, b, 0, {}, control});
}
void Note(std::vector<Step>& out, std::string text) { out.push_back({Step::Kind::Note, 0, 0, std::move(text)}); }

std::string Hex(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// The register's time-out byte in milliseconds; 0 stands for the longest.
int TimeoutMs(std::uint8_t timeout_byte) { return timeout_byte == 0 ? 255 : timeout_byte; }

}  // namespace

RegisterLine::RegisterLine(RegisterModel& model, const Faults& faults, std::uint8_t speed_code)
    : model_(model), faults_(faults), speed_code_(speed_code) {
  for (const auto& [code, error] : faults_.errors) model_.RefuseWith(code, error);
  if (faults_.line_ends_in_name) model_.SetDeviceName("AB\r\nCD\x1A" "EF");
  // Both faults need an answer before any request has come. With ack_forever alone
  // `answer_waiting_` stays false and Enq goes by `have_answer_`.
  if (faults_.stale_answer || faults_.ack_forever) {
    answer_ = model_.DeviceTypeAnswer();
    have_answer_ = true;
    answer_waiting_ = faults_.stale_answer;
  }
}

void RegisterLine::Receive(std::uint8_t b, std::vector<Step>& out) {
  switch (block_state_) {
    case BlockState::Count:
      request_[0] = b;
      received_ = 0;
      // A count of 0 has no data bytes, so the next byte is already the check; going to Data would
      // take it for the first data byte.
      block_state_ = b == 0 ? BlockState::Check : BlockState::Data;
      return;
    case BlockState::Data:
      request_[1 + received_++] = b;
      if (received_ == request_[0]) block_state_ = BlockState::Check;
      return;
    case BlockState::Check:
      block_state_ = BlockState::None;
      BlockComplete(b, out);
      return;
    case BlockState::None:
      break;
  }
  switch (b) {
    case kStx:
      // Bytes past the count must read as zero: the model looks at fixed positions, in WriteField
      // even before it checks the count.
      request_.fill(0);
      block_state_ = BlockState::Count;
      return;
    case kEnq:
      Enq(out);
      return;
    case kAck:
      // A repeated ACK finds no waiting answer and so uses up no further fault.
      if (answer_waiting_) {
        answer_waiting_ = false;
        closing_ = true;
        if (faults_.junk_after_answer > 0) {
          --faults_.junk_after_answer;
          junk_next_ = true;
        }
        if (faults_.answer_twice > 0) {
          --faults_.answer_twice;
          twice_next_ = true;
        }
      }
      return;
    case kNak:
      return;  // the answer stays waiting: the next ENQ brings it again
    default:
      Note(out, "ignored " + Hex(b));
      return;
  }
}

void RegisterLine::DropPartialBlock(std::vector<Step>& out) {
  if (block_state_ == BlockState::None) return;
  block_state_ = BlockState::None;
  Note(out, "request block stopped: dropped");
}

void RegisterLine::Enq(std::vector<Step>& out) {
  if (faults_.silent) return;
  // When both are armed, junk goes out on this ENQ and the changed answer on the next. `closing_`
  // stays set meanwhile, so the closing NAK is put off, not lost.
  if (junk_next_) {
    junk_next_ = false;
    Send(out, kAck, true);
    SendJunk(out);
    return;
  }
  if (twice_next_) {
    twice_next_ = false;
    Note(out, "fault answer-twice");
    Send(out, kAck, true);
    link::Frame changed = answer_;
    // Byte 2 is the error code: 0x00 goes out as 0x01, under a check byte that SendBlock works out
    // anew.
    changed[2] ^= 0x01;
    SendBlock(out, changed);
    return;
  }
  if (answer_waiting_ || (faults_.ack_forever && have_answer_)) {
    Send(out, kAck, true);
    SendAnswer(out, false);
    return;
  }
  Send(out, kNak, true);
  // Only the first idle NAK after an ACK goes further, so the new parameters and the noise come
  // once per exchange.
  if (!closing_) return;
  closing_ = false;
  // The exchange is over: new exchange parameters hold from here on.
  if (const auto change = model_.TakeLineChange()) {
    // The NAK is queued by now, but speed_code() gives the new code as soon as Receive returns.
    speed_code_ = change->speed_code;
    timeout_ms_ = TimeoutMs(change->timeout_byte);
    Note(out, "speed code now " + std::to_string(speed_code_) + ", time-out " + std::to_string(timeout_ms_) + " ms");
  }
  if (faults_.noise) {
    for (const std::uint8_t garbage : kNoise) Send(out, garbage);
  }
}

// The check byte is the XOR of the count and the N bytes, without STX: for 02 01 FC it is 01 ^ FC
// = FD. A mismatch leaves an earlier waiting answer in place.
void RegisterLine::BlockComplete(std::uint8_t check, std::vector<Step>& out) {
  std::uint8_t sum = request_[0];
  for (std::size_t i = 1; i <= request_[0]; ++i) sum ^= request_[i];
  if (faults_.silent) return;
  if (sum != check) {
    Note(out, "request check byte " + Hex(check) + ", expected " + Hex(sum) + ": NAK");
    Send(out, kNak, true);
    return;
  }
  // A negative setting never runs out, a positive one counts down. A query refused here does not
  // use up nak_request, which is tested later.
  if (request_[1] == kFieldStructureQuery && faults_.nak_structure_query != 0) {
    if (faults_.nak_structure_query > 0) --faults_.nak_structure_query;
    Note(out, "fault nak-2e");
    Send(out, kNak, true);
    return;
  }
  if (faults_.nak_request > 0) {
    --faults_.nak_request;
    Note(out, "fault nak-request");
    Send(out, kNak, true);
    return;
  }
  Note(out, "request " + Hex(request_[1]) + ", count " + std::to_string(request_[0]));
  Send(out, kAck, true);
  // The command takes effect here, before silent_after_ack: a field can be written although the
  // driver gets no answer.
  answer_ = model_.Answer(request_);
  if (faults_.silent_after_ack) {
    Note(out, "fault silent-after-ack: silent from here on");
    faults_.silent = true;
    return;
  }
  have_answer_ = true;
  answer_waiting_ = true;
  // A new request before the closing NAK cancels that close; a line change from the earlier
  // exchange then waits in the model for a later one.
  closing_ = false;
  SendAnswer(out, true);
}

// A whole block with a good check byte, for the faults that send something other than the answer.
void RegisterLine::SendBlock(std::vector<Step>& out, const link::Frame& frame) {
  Send(out, kStx, true);
  std::uint8_t check = frame[0];
  Send(out, frame[0]);
  for (std::size_t i = 1; i <= frame[0]; ++i) {
    Send(out, frame[i]);
    check ^= frame[i];
  }
  Send(out, check);
}

// The answer's count, its bytes spoiled, and a check byte that does not match them.
void RegisterLine::SendJunk(std::vector<Step>& out) {
  Note(out, "fault junk-after-answer");
  Send(out, kStx, true);
  std::uint8_t check = answer_[0];
  Send(out, answer_[0]);
  for (std::size_t i = 1; i <= answer_[0]; ++i) {
    const auto junk = static_cast<std::uint8_t>(answer_[i] ^ kJunkPattern);
    Send(out, junk);
    check ^= junk;
  }
  // Inverting the matching check byte makes it wrong whatever the answer holds.
  Send(out, static_cast<std::uint8_t>(check ^ 0xFF));
}

// The faults spoil the local copy and the block, never `answer_`, so a later repeat can go out
// whole once the counters are used up.
void RegisterLine::SendAnswer(std::vector<Step>& out, bool after_request) {
  if (after_request && faults_.delay_answer_ms > 0) out.push_back({Step::Kind::Pause, 0, faults_.delay_answer_ms, {}});
  if (faults_.noise_answer > 0) {
    --faults_.noise_answer;
    Send(out, kNoiseBeforeAnswer);
  }
  link::Frame sent = answer_;
  if (faults_.other_code > 0 && sent[0] >= 1) {
    --faults_.other_code;
    // Changed before the check byte is summed, so the block passes the check and only its code is
    // wrong.
    sent[1] ^= 0x01;
    Note(out, "fault other-code: the answer carries " + Hex(sent[1]));
  }
  std::vector<std::uint8_t> block;
  block.push_back(kStx);  // the block's one control position, at index 0
  std::uint8_t check = sent[0];
  block.push_back(sent[0]);
  for (std::size_t i = 1; i <= sent[0]; ++i) {
    block.push_back(sent[i]);
    check ^= sent[i];
  }
  if (faults_.count_up) {
    Note(out, "fault count-up: count " + std::to_string(sent[0]) + " sent as " + std::to_string(*faults_.count_up));
    // Put in after the sum, so the check byte still belongs to the true count.
    block[1] = static_cast<std::uint8_t>(*faults_.count_up);
    faults_.count_up.reset();
  }
  if (faults_.bad_check > 0) {
    --faults_.bad_check;
    check ^= 0xFF;
    Note(out, "fault bad-check");
  }
  block.push_back(check);
  bool stx_sent = true;
  // Indexes run from STX at 0 to the check byte at count + 2. One past the end leaves the fault
  // armed: with count 2 the block has 5 bytes, and index 5 waits for a longer answer.
  if (faults_.drop_byte && !drop_done_ && static_cast<std::size_t>(*faults_.drop_byte) < block.size()) {
    drop_done_ = true;
    Note(out, "fault drop-byte: block byte " + std::to_string(*faults_.drop_byte) + " left out");
    block.erase(block.begin() + *faults_.drop_byte);
    // With STX dropped, the count comes first and must not be marked as a control byte.
    stx_sent = *faults_.drop_byte != 0;
  }
  std::size_t limit = block.size();
  const bool hang_up = faults_.hang_up && !hang_up_done_;
  // The setting is how many bytes still go out: 0 hangs up before STX, and a number beyond the
  // block sends it whole first.
  if (hang_up) limit = std::min(limit, static_cast<std::size_t>(*faults_.hang_up));
  for (std::size_t i = 0; i < limit; ++i) Send(out, block[i], i == 0 && stx_sent);
  if (hang_up) {
    hang_up_done_ = true;
    out.push_back({Step::Kind::HangUp, 0, 0, {}});
  }
}

}  // namespace mirto::sim
