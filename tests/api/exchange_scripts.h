// Scripts for a Device over a scripted port: whole exchanges and the pieces of failed ones.
#pragma once

#include <initializer_list>
#include <optional>

#include "mirto/port.hpp"
#include "mirto/mirto.hpp"
#include "support/fake_clock.h"
#include "support/scripted_port.h"

namespace mirto::testing {

inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
inline constexpr std::uint8_t kStx = 0x02;

// STX, the frame bytes, their XOR.
inline Bytes Block(const Bytes& frame) {
  Bytes block = {kStx};
  std::uint8_t check = 0;
  for (const std::uint8_t b : frame) {
    block.push_back(b);
    check ^= b;
  }
  block.push_back(check);
  return block;
}

inline Script Join(std::initializer_list<Script> parts) {
  Script all;
  for (const Script& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
inline Script Repeat(int n, const Script& part) {
  Script all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One whole exchange: the request is taken, answered and the answer acknowledged.
inline Script Exchanged(const Bytes& request, const Bytes& answer) {
  return {Expect{{kEnq}}, Reply{{kNak}}, Expect{Block(request)}, Reply{{kAck}}, Reply{Block(answer)},
          Expect{{kAck}}, Expect{{kEnq}}, Reply{{kNak}}};
}

// A Device at "/dev/scripted" over a scripted port and a fake clock.
struct Rig {
  explicit Rig(Script script, DeviceOptions options = {}) : port(clock, std::move(script)) {
    options.path = "/dev/scripted";
    auto opened = OpenDevice(options, port, clock);
    device.emplace(std::get<Device>(std::move(opened)));
  }
  FakeClock clock;
  ScriptedPort port;
  std::optional<Device> device;
};

}  // namespace mirto::testing
