// The register's side of the line protocol, without the terminal: bytes from the driver in,
// what to send (and when to pause or hang up) out.
//
//   idle:      ENQ -> NAK                        (no answer waiting)
//              STX, N, N bytes, check -> ACK and the answer block (good check), NAK (bad check)
//   answered:  the driver's ACK -> idle; its NAK, or nothing -> the next ENQ gets ACK and the
//              answer again
// Inside a block every byte is data. A block that stalls is dropped by the caller's time-out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/frame.h"
#include "options.h"
#include "register_model.h"

namespace mirto::sim {

inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kStx = 0x02;

struct Step {
  enum class Kind : std::uint8_t { Byte, Pause, HangUp, Note };
  Kind kind;
  std::uint8_t byte = 0;
  int pause_ms = 0;
  std::string note;
  bool control = false;  // a Byte at a control position: ACK, NAK, a block's STX (for the trace)
};

class RegisterLine {
 public:
  RegisterLine(RegisterModel& model, const Faults& faults, std::uint8_t speed_code);

  void Receive(std::uint8_t b, std::vector<Step>& out);
  [[nodiscard]] bool ReceivingBlock() const { return block_state_ != BlockState::None; }
  void DropPartialBlock(std::vector<Step>& out);

  [[nodiscard]] std::uint8_t speed_code() const { return speed_code_; }
  // How long a request block may pause between two bytes.
  [[nodiscard]] int timeout_ms() const { return timeout_ms_; }

 private:
  enum class BlockState : std::uint8_t { None, Count, Data, Check };

  void BlockComplete(std::uint8_t check, std::vector<Step>& out);
  void SendAnswer(std::vector<Step>& out, bool after_request);
  void SendJunk(std::vector<Step>& out);
  void SendBlock(std::vector<Step>& out, const link::Frame& frame);
  void Enq(std::vector<Step>& out);

  RegisterModel& model_;
  Faults faults_;
  std::uint8_t speed_code_;
  int timeout_ms_ = 150;

  BlockState block_state_ = BlockState::None;
  link::Frame request_{};
  std::size_t received_ = 0;

  link::Frame answer_{};
  bool have_answer_ = false;     // something to send again (ack-forever, stale answer)
  bool answer_waiting_ = false;  // sent (or waiting), not acknowledged by the driver
  bool closing_ = false;         // the driver acknowledged: the next idle NAK ends the exchange
  bool junk_next_ = false;       // the next ENQ gets ACK and a junk block
  bool twice_next_ = false;      // the next ENQ gets ACK and the answer again, different
  bool drop_done_ = false;
  bool hang_up_done_ = false;
};

}  // namespace mirto::sim
