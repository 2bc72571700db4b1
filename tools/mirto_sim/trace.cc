/*
 * Prints trace lines to standard error, or nothing when tracing is off, with times measured from
 * `start_ns_`; a time passed in must therefore come from NowNs.
 */
#include "trace.h"

#include <time.h>

#include <cstdio>

namespace mirto::sim {
namespace {

// The leading space lets the name follow the hex byte directly.
const char* ControlName(std::uint8_t b) {
  switch (b) {
    case 0x02: return " STX";
    case 0x05: return " ENQ";
    case 0x06: return " ACK";
    case 0x15: return " NAK";
    default: return "";
  }
}

}  // namespace

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Trace::Byte(char direction, std::uint8_t b, Position position, std::int64_t at_ns) const {
  if (!on_) return;
  std::fprintf(stderr, "%11.6f %c %02X%s\n", static_cast<double>(at_ns - start_ns_) / 1e9, direction, b,
               position == Position::Control ? ControlName(b) : "");
}

void Trace::Note(std::string_view text) const {
  if (!on_) return;
  // A view need not end in a NUL, so its length goes along as the precision.
  std::fprintf(stderr, "%11.6f   %.*s\n", static_cast<double>(NowNs() - start_ns_) / 1e9, static_cast<int>(text.size()),
               text.data());
}

}  // namespace mirto::sim
