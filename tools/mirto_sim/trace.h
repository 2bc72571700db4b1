// The -v trace on standard error: one line per byte or event, with the seconds since start.
//   0.001234 < 05 ENQ
//   0.001301 > 15 NAK
//   0.001302   request 0xFC, count 1
// A byte is named (ENQ, ACK, NAK, STX) only where its position makes it a control byte: outside
// a block, or as a block's STX. The count, data and check bytes of a block are shown bare, so a
// count of 5 does not read as ENQ.
#pragma once

#include <cstdint>
#include <string_view>

namespace mirto::sim {

[[nodiscard]] std::int64_t NowNs();  // CLOCK_MONOTONIC

class Trace {
 public:
  explicit Trace(bool on) : on_(on), start_ns_(NowNs()) {}
  [[nodiscard]] bool on() const { return on_; }
  enum class Position : std::uint8_t { Control, Data };
  void Received(std::uint8_t b, Position position, std::int64_t at_ns) const { Byte('<', b, position, at_ns); }
  void Sent(std::uint8_t b, Position position, std::int64_t at_ns) const { Byte('>', b, position, at_ns); }
  void Note(std::string_view text) const;

 private:
  void Byte(char direction, std::uint8_t b, Position position, std::int64_t at_ns) const;
  bool on_;
  std::int64_t start_ns_;
};

}  // namespace mirto::sim
