#include "platform/serial_tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/device_lock.h"
#include "files/interruptible_wait.h"
#include "platform/port_table.h"

namespace mirto::platform {

struct SerialTty::SavedSettings {
  termios settings;
};

namespace {

using SteadyClock = std::chrono::steady_clock;


// A stalled transmitter (kernel buffer full, nothing leaving) is given this long beyond the
// time its queue needs at the line speed; then the device counts as failed.
constexpr std::chrono::seconds kStallMargin(2);
constexpr std::size_t kKernelQueueEstimate = 4096;
// The spin around a due byte: it starts this long before, and never lasts longer than the cap,
// so a silent line costs next to no CPU at any speed.
constexpr std::chrono::microseconds kSpinLead{200};
constexpr std::chrono::microseconds kMaxSpin{600};
// A stopped run waits for the line at most this many characters (the longest block and then some).
constexpr std::size_t kStopWaitCharacters = 260;

// Input flags that must all be off: no break or parity handling, no CR/LF translation, no
// software flow control, no stripping.
constexpr tcflag_t kInputFlagsOff =
    IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL;
constexpr tcflag_t kLocalFlagsOff = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN;
constexpr tcflag_t kControlFlagsChecked = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CLOCAL | CREAD | HUPCL | CRTSCTS;
constexpr tcflag_t kControlFlagsWanted = CS8 | CSTOPB | CLOCAL | CREAD | HUPCL;

std::chrono::microseconds WireTime(std::size_t bytes, std::uint32_t bit_rate) {
  return std::chrono::microseconds(static_cast<std::int64_t>(bytes) * kBitsPerCharacter * 1000000 / bit_rate);
}

// Sleeps until `deadline` even when a stop is pending (a signal ends a sleep early, and it goes on).
void SleepThrough(SteadyClock::time_point deadline) {
  for (auto now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    const timespec ts = {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    nanosleep(&ts, nullptr);
  }
}

// Clears DTR and RTS. A device without modem lines (a pseudo-terminal) answers ENOTTY or EINVAL.
bool ClearModemLines(int fd) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIC, &lines) == 0) return true;
  return errno == ENOTTY || errno == EINVAL;
}

// Raw 8N2 at `speed`, set explicitly: nothing an earlier program left is assumed.
termios RawSettings(const termios& before, speed_t speed) {
  termios raw = before;
  raw.c_iflag = 0;
  raw.c_oflag = 0;
  raw.c_lflag = 0;
  raw.c_cflag = kControlFlagsWanted;
  // VMIN 1, VTIME 0: a read with nothing there gives EAGAIN (O_NONBLOCK), only a hang-up gives 0.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  cfsetospeed(&raw, speed);
  cfsetispeed(&raw, speed);
  return raw;
}

// tcsetattr reports success when any part of the change took; look at what the device has.
bool SettingsTook(const termios& got, speed_t speed) {
  return (got.c_iflag & kInputFlagsOff) == 0 && (got.c_oflag & OPOST) == 0 && (got.c_lflag & kLocalFlagsOff) == 0 &&
         (got.c_cflag & kControlFlagsChecked) == kControlFlagsWanted && got.c_cc[VMIN] == 1 && got.c_cc[VTIME] == 0 &&
         cfgetospeed(&got) == speed && cfgetispeed(&got) == speed;
}

bool IsDeviceGone(int error_number) {
  return error_number == EIO || error_number == ENXIO || error_number == ENODEV;
}

}  // namespace

SerialTty::SerialTty(std::chrono::milliseconds lock_wait)
    : lock_wait_(lock_wait), saved_(std::make_unique<SavedSettings>()) {}

SerialTty::~SerialTty() { Close(); }

bool SerialTty::Open(std::uint8_t port_number, std::uint8_t speed_code) {
  open_failure_ = OpenFailure::Refused;
  open_error_ = 0;
  lock_holder_.reset();
  if (fd_ >= 0 || lock_fd_ >= 0) {
    open_error_ = EBUSY;  // open already, by an exchange that is still under way
    return false;
  }
  const SpeedRow* const speed = SpeedRowOf(speed_code);
  if (speed == nullptr) {
    open_failure_ = OpenFailure::BadSpeed;
    return false;
  }
  const std::optional<std::string> path =
      device_path_.empty() ? PortDevicePath(port_number) : std::optional<std::string>(device_path_);
  if (!path) {
    open_failure_ = OpenFailure::NotPresent;
    return false;
  }
  if (!OpenDevice(path->c_str(), speed->termios_speed)) {
    if (open_failure_ == OpenFailure::Busy) lock_holder_ = FindLockHolder(busy_file_);
    if (files::Cancelled(cancel_)) open_failure_ = OpenFailure::Cancelled;
    Release();
    return false;
  }
  open_failure_ = OpenFailure::None;
  ring_begin_ = ring_end_ = 0;
  lost_ = false;
  bit_rate_ = speed->bits_per_second;
  undrained_bytes_ = 0;
  sent_through_ = last_received_ = {};
  return true;
}

bool SerialTty::OpenDevice(const char* path, speed_t speed) {
  // The lock is named by the device number, so look the device up before opening it; this
  // also turns a regular file or a missing path away without creating anything.
  struct stat before = {};
  if (stat(path, &before) != 0) {
    open_failure_ = errno == ENOENT || errno == ENOTDIR ? OpenFailure::NotPresent : OpenFailure::Refused;
    open_error_ = errno;
    return false;
  }
  if (!S_ISCHR(before.st_mode)) {
    open_failure_ = OpenFailure::NotTerminal;
    return false;
  }
  const auto deadline = SteadyClock::now() + lock_wait_;
  lock_fd_ = TakeDeviceLock(before.st_rdev, deadline, cancel_);
  if (lock_fd_ < 0) {
    open_failure_ = OpenFailure::Busy;
    busy_file_ = LockFilePath(before.st_rdev);
    return false;
  }

  fd_ = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT || errno == ENXIO || errno == ENODEV) open_failure_ = OpenFailure::NotPresent;
    open_error_ = errno;
    return false;
  }
  struct stat opened = {};
  if (fstat(fd_, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != before.st_rdev) return false;
  if (!isatty(fd_)) {
    open_failure_ = OpenFailure::NotTerminal;
    return false;
  }
  // Another serial tool may hold the line: wait for it before touching anything.
  if (!FlockExclusive(fd_, deadline, cancel_)) {
    open_failure_ = OpenFailure::Busy;
    busy_file_ = path;
    return false;
  }
  owns_line_ = true;

  if (!ClearModemLines(fd_)) return false;
  if (tcgetattr(fd_, &saved_->settings) != 0) return false;
  settings_saved_ = true;
  const termios raw = RawSettings(saved_->settings, speed);
  if (tcsetattr(fd_, TCSANOW, &raw) != 0) return false;
  termios now = {};
  if (tcgetattr(fd_, &now) != 0 || !SettingsTook(now, speed)) return false;
  if (!ClearModemLines(fd_)) return false;
  return tcflush(fd_, TCIFLUSH) == 0;
}

void SerialTty::Close() {
  if (fd_ < 0 && lock_fd_ < 0) return;
  Release();
}

// Everything Open did, undone in reverse; errors are ignored, the device may be gone.
void SerialTty::Release() {
  if (fd_ >= 0) {
    if (owns_line_) {
      // What was sent goes out first (bounded), as it did from the UART's transmitter; whatever
      // a wedged device still holds is dropped, so close() never sits out the kernel's closing
      // wait. An empty queue is not flushed: on a pseudo-terminal that flush would reach into
      // the far end's unread input. The wait comes also on a stop (or a cancel): an ACK cut off
      // by the restore would leave the register's answer waiting for the next run.
      if (!lost_) AwaitLineFree(files::Cancelled(cancel_));
      tcflush(fd_, TCIFLUSH);
      int queued = 0;
      if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued != 0) tcflush(fd_, TCOFLUSH);
      ClearModemLines(fd_);
      if (settings_saved_) tcsetattr(fd_, TCSANOW, &saved_->settings);
      flock(fd_, LOCK_UN);
    }
    close(fd_);
  }
  fd_ = -1;
  owns_line_ = false;
  settings_saved_ = false;
  ReleaseDeviceLock(lock_fd_);
  lock_fd_ = -1;
  ring_begin_ = ring_end_ = 0;
  undrained_bytes_ = 0;
}

void SerialTty::ForgetAfterFork() {
  if (fd_ >= 0) close(fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
  fd_ = lock_fd_ = -1;
  owns_line_ = false;
  settings_saved_ = false;
  lost_ = false;
  ring_begin_ = ring_end_ = 0;
  undrained_bytes_ = 0;
}

void SerialTty::NoteFailure(int error_number) {
  if (error_number != EAGAIN && error_number != EINTR) lost_ = true;
}

void SerialTty::SendByte(std::uint8_t b) {
  // A stop does not keep a byte back: the exchange decides what it still sends (the ACK of an
  // answer to a request the register took).
  if (fd_ < 0 || lost_) return;
  const auto deadline = SteadyClock::now() + WireTime(kKernelQueueEstimate, bit_rate_) + kStallMargin;
  for (;;) {
    const ssize_t n = write(fd_, &b, 1);
    if (n == 1) {
      const auto now = SteadyClock::now();
      ++undrained_bytes_;
      sent_through_ = std::max(now, sent_through_) + WireTime(1, bit_rate_);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      lost_ = true;
      return;
    }
    // The kernel's buffer is full: wait for room, but not for ever.
    switch (files::WaitForDescriptor(fd_, POLLOUT, deadline)) {
      case files::WaitOutcome::Ready:
      case files::WaitOutcome::Interrupted:  // a stop does not keep the byte back
        break;
      case files::WaitOutcome::TimedOut:
      case files::WaitOutcome::Failed:
        lost_ = true;
        return;
    }
  }
}

void SerialTty::Drain() { AwaitLineFree(false); }

// Each byte is on the wire one character time after it could start: once it was written and the
// byte before it was through. The line is free when the last one is; a byte written long after
// the others (the NAK 50 ms after an ENQ) gets its own character time. Bounded: a transmitter
// that stalls counts as failed; on a stop the wait is never longer than the bytes need at the
// line's speed, and what is still queued then is dropped.
void SerialTty::AwaitLineFree(bool stopping) {
  if (fd_ < 0 || undrained_bytes_ == 0) return;
  const auto now = SteadyClock::now();
  const auto line_free = std::max(now, sent_through_);
  const auto give_up = stopping ? std::min(line_free, now + WireTime(kStopWaitCharacters, bit_rate_))
                                : line_free + kStallMargin;
  // tcdrain on a wedged port can wait for ever: wait for the kernel's queue to empty here,
  // bounded, and leave tcdrain only the transmitter itself, which the drivers bound.
  bool queue_empty = false;
  while (!lost_ && (stopping || !files::Cancelled(cancel_))) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
      if (IsDeviceGone(errno)) lost_ = true;
      break;
    }
    if (queued <= 0) {
      queue_empty = true;
      break;
    }
    const auto at = SteadyClock::now();
    if (at >= give_up) {
      if (!stopping) lost_ = true;
      break;
    }
    const auto pause = std::max<std::chrono::microseconds>(WireTime(static_cast<std::size_t>(queued), bit_rate_),
                                                           std::chrono::milliseconds(1));
    const auto until = std::min(give_up, at + pause);
    if (stopping) {
      SleepThrough(until);
    } else {
      files::SleepUntil(until, cancel_);
    }
  }
  if (queue_empty) tcdrain(fd_);
  if (lost_) return;
  // Some USB adapters report the queue empty early: the bytes also need their wire time.
  if (stopping) {
    SleepThrough(std::min(line_free, give_up));
  } else {
    files::SleepUntil(line_free, cancel_);
    if (files::Cancelled(cancel_)) return;  // not through yet: Close waits again
  }
  undrained_bytes_ = 0;
}

std::optional<std::uint8_t> SerialTty::PollByte() {
  if (ring_begin_ == ring_end_) Refill();
  if (ring_begin_ == ring_end_) return std::nullopt;
  return receive_ring_[ring_begin_++];
}

// Takes what the kernel holds, up to the ring's size; the rest waits in the kernel's buffer,
// so nothing is lost however long the reader takes.
void SerialTty::Refill() {
  ring_begin_ = ring_end_ = 0;
  if (fd_ < 0 || lost_) return;
  const ssize_t n = read(fd_, receive_ring_.data(), receive_ring_.size());
  if (n > 0) {
    ring_end_ = static_cast<std::size_t>(n);
    last_received_ = SteadyClock::now();
  } else if (n == 0) {
    lost_ = true;  // with VMIN 1 on a non-blocking terminal, only a hang-up reads 0
  } else {
    NoteFailure(errno);
  }
}

// A process asleep in ppoll wakes well after its byte came in (over 100 us on a virtual
// machine), several times an exchange. Around the moment the register's next byte is due, the
// wait spins instead, for a bounded stretch; before and after it, it sleeps.
void SerialTty::AwaitInput(std::chrono::microseconds at_most) {
  if (fd_ < 0 || lost_ || ring_begin_ != ring_end_ || at_most.count() <= 0) return;
  const auto now = SteadyClock::now();
  const auto end = now + at_most;
  const auto character = WireTime(1, bit_rate_);
  const auto due = std::max(sent_through_, last_received_) + character;
  const auto spin_from = due - kSpinLead;
  const auto spin_to = std::min({due + character, spin_from + kMaxSpin, end});
  auto outcome = files::WaitOutcome::TimedOut;
  if (now < spin_to) {
    if (now < spin_from) outcome = files::WaitForDescriptor(fd_, POLLIN, spin_from);
    while (outcome == files::WaitOutcome::TimedOut && SteadyClock::now() < spin_to) {
      outcome = files::WaitForDescriptor(fd_, POLLIN, SteadyClock::time_point{});  // a look, no wait
    }
  }
  if (outcome == files::WaitOutcome::TimedOut) outcome = files::WaitForDescriptor(fd_, POLLIN, end);
  if (outcome == files::WaitOutcome::Failed) lost_ = true;
}

bool SerialTty::Lost() const { return lost_; }

bool SerialTty::StopAsked() const { return files::Cancelled(cancel_); }

}  // namespace mirto::platform
