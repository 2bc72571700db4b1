// The serial port on a Linux terminal device (termios), for the port number's device in the
// port table. Open, in order: lock the device (lock file, then flock on the descriptor), open it
// non-blocking, clear DTR and RTS, save the settings, set raw 8N2 at the speed code's termios
// speed (the speed table) with no flow control, read them back, clear DTR and RTS again, drop
// earlier input. Close puts everything back and is safe to call more than once; the exchange
// closes it before it returns, whatever ended it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/device_lock.h"
#include "files/interruptible_wait.h"
#include "mirto/port.hpp"
#include "platform/speed_table.h"

namespace mirto::platform {

// Why the last Open failed.
enum class OpenFailure : std::uint8_t {
  None,
  NotPresent,   // no device for the port number, or nothing at the path
  NotTerminal,  // the path is not a character device or not a terminal
  Busy,         // another driver or serial tool holds the device (see lock_holder())
  BadSpeed,     // a speed code outside the speed table
  Refused,      // the device did not take the line settings, or failed on the way
  Cancelled,    // the cancel flag was set while waiting for the device
};

class SerialTty final : public Port {
 public:
  // An exchange lasts at most about a minute; a driver that has waited that long for another
  // to let go of the device gives up.
  static constexpr std::chrono::milliseconds kDefaultLockWait{60000};

  explicit SerialTty(std::chrono::milliseconds lock_wait = kDefaultLockWait);
  ~SerialTty() override;
  SerialTty(const SerialTty&) = delete;
  SerialTty& operator=(const SerialTty&) = delete;

  [[nodiscard]] bool Open(std::uint8_t port_number, std::uint8_t speed_code) override;
  void Close() override;
  // In the child of a fork() made while the parent had the port open: closes this process's
  // copies of the descriptors without touching the line or its locks, which are shared with
  // the parent (an unlock or a restore here would pull them from under the parent's exchange).
  void ForgetAfterFork();
  void SendByte(std::uint8_t b) override;
  void Drain() override;
  [[nodiscard]] std::optional<std::uint8_t> PollByte() override;
  void AwaitInput(std::chrono::microseconds at_most) override;
  [[nodiscard]] bool Lost() const override;
  [[nodiscard]] bool StopAsked() const override;

  // From now on Open takes this path instead of the port number's device; empty: the port table.
  void UseDevicePath(std::string path) { device_path_ = std::move(path); }
  // Set from any thread, the flag counts as a stop: StopAsked() is true and the waits of Open end.
  void UseCancelFlag(files::CancelFlag cancel) { cancel_ = cancel; }
  void SetLockWait(std::chrono::milliseconds lock_wait) { lock_wait_ = lock_wait; }
  [[nodiscard]] OpenFailure open_failure() const { return open_failure_; }
  // With OpenFailure::Refused: the errno of a path that could not be looked up or opened (a
  // symlink loop, a name too long, no permission, this port open already), else 0.
  [[nodiscard]] int open_error() const { return open_error_; }
  // Who held the device when the last Open found it busy, when the kernel says.
  [[nodiscard]] const std::optional<LockHolder>& lock_holder() const { return lock_holder_; }

 private:
  struct SavedSettings;  // the terminal's settings before the open

  [[nodiscard]] bool OpenDevice(const char* path, speed_t speed);
  void Release();
  void Refill();
  void NoteFailure(int error_number);
  // Until everything sent is on the line, bounded; `stopping`: a stop is pending, wait anyway.
  void AwaitLineFree(bool stopping);

  std::chrono::milliseconds lock_wait_;
  std::string device_path_;
  files::CancelFlag cancel_ = nullptr;
  OpenFailure open_failure_ = OpenFailure::None;
  int open_error_ = 0;
  std::optional<LockHolder> lock_holder_;
  std::string busy_file_;  // the lock file or device whose lock was not had
  int fd_ = -1;
  int lock_fd_ = -1;
  bool owns_line_ = false;       // the descriptor's flock is held: the line may be touched
  bool settings_saved_ = false;  // *saved_ holds what Close must put back
  std::unique_ptr<SavedSettings> saved_;
  bool lost_ = false;

  // Received bytes not yet handed out; refilled by read() when empty.
  std::array<std::uint8_t, 256> receive_ring_{};
  std::size_t ring_begin_ = 0;
  std::size_t ring_end_ = 0;

  // Bytes written since the line was last seen free.
  std::uint32_t bit_rate_ = 0;
  std::size_t undrained_bytes_ = 0;

  // When the last byte sent is through at the line's speed (each byte: the later of the line
  // free and its write, plus one character), and when the last byte came in: the line is free at
  // the first, and the register's next byte is due one character after the later of the two.
  std::chrono::steady_clock::time_point sent_through_;
  std::chrono::steady_clock::time_point last_received_;
};

}  // namespace mirto::platform
