/*
 * Opens and closes the terminal pair the simulated register speaks over, and checks a line's
 * settings against those the register understands. OpenPseudoTerminal returns both ends open, or
 * closes what it had opened and gives the reason in `error`.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/speed_table.h"

namespace mirto::sim {
namespace {

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// The driver's own speed table; the register's speed code is always one of its codes.
speed_t SpeedOf(std::uint8_t speed_code) { return platform::SpeedRowOf(speed_code)->termios_speed; }
long BitsPerSecond(std::uint8_t speed_code) { return platform::SpeedRowOf(speed_code)->bits_per_second; }

std::optional<PseudoTerminal> OpenPseudoTerminal(std::string& error) {
  PseudoTerminal pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master < 0) {
    error = Failed("posix_openpt");
    return std::nullopt;
  }
  const char* name = nullptr;
  if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0 || (name = ptsname(pty.master)) == nullptr) {
    // The text is built before close, which may overwrite errno.
    error = Failed("grantpt/unlockpt/ptsname");
    close(pty.master);
    return std::nullopt;
  }
  pty.slave_path = name;
  // Kept open while the simulator runs, so that the master sees no hang-up when the driver closes
  // its own end.
  pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.slave < 0) {
    error = Failed(name);
    close(pty.master);
    return std::nullopt;
  }
  fcntl(pty.master, F_SETFD, FD_CLOEXEC);
  // On a full line write now fails at once instead of blocking the simulator.
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  termios line{};
  if (tcgetattr(pty.slave, &line) == 0) {
    cfmakeraw(&line);
    // LineMismatch rejects a line with one stop bit, so the register stays silent until the driver
    // has set up the line itself.
    line.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    tcsetattr(pty.slave, TCSANOW, &line);
  }
  return pty;
}

void ClosePseudoTerminal(PseudoTerminal& pty) {
  if (pty.master >= 0) close(pty.master);
  if (pty.slave >= 0) close(pty.slave);
  // The -1 makes a second call do nothing: after a hang-up fault Main closes the same pair again.
  pty.master = pty.slave = -1;
}

// Empty when the line fits, otherwise the differing settings separated by spaces, such as "speed
// ECHO".
std::string LineMismatch(const termios& line, std::uint8_t speed_code) {
  std::string differs;
  auto note = [&](bool wrong, const char* what) {
    if (!wrong) return;
    if (!differs.empty()) differs += ' ';
    differs += what;
  };
  const speed_t want = SpeedOf(speed_code);
  const speed_t in = cfgetispeed(&line);
  // An input speed of B0 means the same as the output speed, so it fits too.
  note(cfgetospeed(&line) != want || (in != want && in != B0), "speed");
  note((line.c_cflag & CSIZE) != CS8, "not-CS8");
  note((line.c_cflag & CSTOPB) == 0, "not-CSTOPB");
  note((line.c_cflag & PARENB) != 0, "PARENB");
  note((line.c_cflag & CRTSCTS) != 0, "CRTSCTS");
  note((line.c_lflag & ECHO) != 0, "ECHO");
  note((line.c_lflag & ICANON) != 0, "ICANON");
  note((line.c_lflag & ISIG) != 0, "ISIG");
  note((line.c_oflag & OPOST) != 0, "OPOST");
  note((line.c_iflag & ICRNL) != 0, "ICRNL");
  note((line.c_iflag & INLCR) != 0, "INLCR");
  note((line.c_iflag & IGNCR) != 0, "IGNCR");
  note((line.c_iflag & ISTRIP) != 0, "ISTRIP");
  note((line.c_iflag & IXON) != 0, "IXON");
  return differs;
}

}  // namespace mirto::sim
