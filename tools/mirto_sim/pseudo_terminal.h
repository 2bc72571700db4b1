// The register's end of the line: a pseudo-terminal pair whose slave side the driver opens.
// The master is ours; a slave descriptor stays open so that the device lives on between the
// driver's runs (the last slave close would otherwise hang the line up).
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mirto::sim {

struct PseudoTerminal {
  int master = -1;
  int slave = -1;
  std::string slave_path;
};

// Opens the pair (master non-blocking) and sets the slave to a raw 8N1 line, which is not the
// register's format, so that nothing answers before the driver has set the line up.
[[nodiscard]] std::optional<PseudoTerminal> OpenPseudoTerminal(std::string& error);
void ClosePseudoTerminal(PseudoTerminal& pty);

// Empty when the line the driver set up (the master sees the slave's settings) is the
// register's: `speed_code`'s rate, 8 data bits, no parity, 2 stop bits, raw, no flow control;
// else what differs, for the trace.
[[nodiscard]] std::string LineMismatch(const termios& line, std::uint8_t speed_code);

[[nodiscard]] speed_t SpeedOf(std::uint8_t speed_code);
[[nodiscard]] long BitsPerSecond(std::uint8_t speed_code);

}  // namespace mirto::sim
