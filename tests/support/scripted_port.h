// A serial port that follows a script, for protocol tests: nothing real is opened and nothing
// waits. The script is a list of steps, worked through in order:
//
//   Expect{{0x05}}     the driver must send these bytes next (a difference is recorded as a fault)
//   Reply{{0x15}}      these bytes become readable as soon as the step is reached
//   Silence{ticks}     nothing more arrives until `ticks` timer ticks have passed on the clock
//   Hangup{}           the line is lost: Lost() is true from then on
//   Stop{}             a stop is asked (a signal, a cancel): StopAsked() is true from then on
//
// Reply and Hangup steps take effect at once when they are reached, i.e. right after the bytes of
// the Expect before them have been sent (or at Open for the steps at the front). After the last
// step the line stays silent for good. A poll that finds nothing and a call of AwaitInput advance
// the clock by at_most, but never past its next tick (at least by 1 us), as a real wait would.
//
// Bytes sent while no Expect is current (during a Silence, after the script) are only recorded.
// What the port records: sent() every byte sent (closed or open), opens() / closes() counts,
// open_calls() the arguments of every Open, drains() the number of bytes sent before each Drain,
// faults() every misuse (a byte other than the one an Expect wants, send or poll while closed, Close without Open, a second
// Open), and done() whether every step of the script has been reached.
//
//   FakeClock clock;
//   ScriptedPort port(clock, {Expect{{kEnq}}, Reply{{kNak}}, ...});
//   port.RefuseOpen();    // Open returns false (the port is not there)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mirto/port.hpp"
#include "support/fake_clock.h"

namespace mirto::testing {

using Bytes = std::vector<std::uint8_t>;

struct Expect {
  Bytes bytes;
};
struct Reply {
  Bytes bytes;
};
struct Silence {
  int ticks = 1;
};
struct Hangup {};
struct Stop {};
using Step = std::variant<Expect, Reply, Silence, Hangup, Stop>;
using Script = std::vector<Step>;

class ScriptedPort final : public Port {
 public:
  ScriptedPort(FakeClock& clock, Script script);

  void RefuseOpen() { refuse_open_ = true; }

  [[nodiscard]] bool Open(std::uint8_t port_number, std::uint8_t speed_code) override;
  void Close() override;
  void SendByte(std::uint8_t b) override;
  void Drain() override;
  [[nodiscard]] std::optional<std::uint8_t> PollByte() override;
  void AwaitInput(std::chrono::microseconds at_most) override;
  [[nodiscard]] bool Lost() const override { return lost_; }
  [[nodiscard]] bool StopAsked() const override { return stop_asked_; }

  [[nodiscard]] const Bytes& sent() const { return sent_; }
  [[nodiscard]] int opens() const { return opens_; }
  [[nodiscard]] int closes() const { return closes_; }
  [[nodiscard]] const std::vector<std::pair<std::uint8_t, std::uint8_t>>& open_calls() const { return open_calls_; }
  [[nodiscard]] const std::vector<std::size_t>& drains() const { return drains_; }
  [[nodiscard]] const std::vector<std::string>& faults() const { return faults_; }
  [[nodiscard]] bool done() const { return step_ >= script_.size(); }
  [[nodiscard]] bool is_open() const { return open_; }

 private:
  void Run();  // takes every step that can take effect now
  void Fault(std::string what) { faults_.push_back(std::move(what)); }

  FakeClock& clock_;
  Script script_;
  std::size_t step_ = 0;
  std::size_t expect_pos_ = 0;           // bytes of the current Expect already matched
  std::chrono::microseconds silence_end_{-1};  // end of the current Silence, once it has begun
  std::deque<std::uint8_t> readable_;
  bool refuse_open_ = false;
  bool open_ = false;
  bool lost_ = false;
  bool stop_asked_ = false;
  Bytes sent_;
  int opens_ = 0;
  int closes_ = 0;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> open_calls_;
  std::vector<std::size_t> drains_;
  std::vector<std::string> faults_;
};

}  // namespace mirto::testing
