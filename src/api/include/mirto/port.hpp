// What the exchange protocol needs of a serial port, nothing more. Abstract so that tests can
// replace the real terminal with a scripted one, and a program can bring a line of its own:
// OpenDevice gives a Device over a Port and a Clock in place of the serial device it would open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "mirto/clock.hpp"
#include "mirto/mirto.hpp"

namespace mirto {

class Port {
 public:
  virtual ~Port() = default;

  // Opens COM`port_number` (1..4) at the speed of `speed_code` (kFirstSpeedCode..kLastSpeedCode),
  // receiving from then on. False leaves nothing changed and nothing to close.
  [[nodiscard]] virtual bool Open(std::uint8_t port_number, std::uint8_t speed_code) = 0;
  // Called exactly once after every successful Open; puts back everything Open changed.
  virtual void Close() = 0;
  // Returns once the byte has been handed to the line (it may still be in the driver's queue).
  virtual void SendByte(std::uint8_t b) = 0;
  // Returns once everything sent so far is on the line.
  virtual void Drain() = 0;
  // The oldest unread received byte, or nothing; never waits.
  [[nodiscard]] virtual std::optional<std::uint8_t> PollByte() = 0;
  // Waits until input may be there, at most `at_most`; may return early for any reason.
  virtual void AwaitInput(std::chrono::microseconds at_most) = 0;
  // True once the device has failed during this open (hang-up, I/O error, gone): the exchange
  // must end at once.
  [[nodiscard]] virtual bool Lost() const = 0;
  // True once the process has been asked to stop or the caller cancelled. The exchange ends at
  // once only while the register cannot have taken the request; after that it finishes within its
  // own time-outs, so that the answer is received and acknowledged. Sending and waiting go on as
  // usual meanwhile.
  [[nodiscard]] virtual bool StopAsked() const = 0;
};

// A Device over `port` and `clock` in place of the serial device that `options` name; both must
// outlive the Device. The options are checked as OpenDevice(options, check) checks them; the port
// number is the one that Port::Open gets and the exchange log names.
[[nodiscard]] std::variant<Device, DeviceError> OpenDevice(DeviceOptions options, Port& port, Clock& clock,
                                                           SpeedCodeCheck check = SpeedCodeCheck::InRange);

}  // namespace mirto
