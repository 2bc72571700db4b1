// The driver's end of the line, scripted by a test: opens the simulator's device with the line
// settings the test chooses and exchanges raw bytes with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mirto::testing {

using Bytes = std::vector<std::uint8_t>;

// The register's line: raw, 8 data bits, no parity, 2 stop bits, no flow control.
inline termios RegisterLine(speed_t speed) {
  termios t{};
  cfmakeraw(&t);
  t.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CRTSCTS);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetspeed(&t, speed);
  return t;
}

// STX, the count, the bytes, their XOR with the count.
inline Bytes Block(const Bytes& frame_bytes) {
  Bytes block{0x02, static_cast<std::uint8_t>(frame_bytes.size())};
  std::uint8_t check = block[1];
  for (const std::uint8_t b : frame_bytes) {
    block.push_back(b);
    check ^= b;
  }
  block.push_back(check);
  return block;
}

class LineClient {
 public:
  LineClient(const std::string& path, const termios& settings) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && tcsetattr(fd_, TCSANOW, &settings) != 0) Close();
    if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
  }
  ~LineClient() { Close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] bool Set(const termios& settings) const { return tcsetattr(fd_, TCSANOW, &settings) == 0; }

  void Send(const Bytes& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  }

  // Up to `count` bytes, waiting at most `within` for them all.
  [[nodiscard]] Bytes Read(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (p.revents & (POLLHUP | POLLERR)) hung_up_ = true;
      std::uint8_t buffer[512];
      const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        hung_up_ = true;
        break;
      }
    }
    return got;
  }

  // Everything that comes until the line has been quiet for `quiet`.
  [[nodiscard]] Bytes ReadUntilQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    Bytes got;
    while (true) {
      Bytes more = Read(512, quiet);
      if (more.empty()) return got;
      got.insert(got.end(), more.begin(), more.end());
      if (hung_up_) return got;
    }
  }

  [[nodiscard]] bool hung_up() const { return hung_up_; }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  bool hung_up_ = false;
};

}  // namespace mirto::testing
