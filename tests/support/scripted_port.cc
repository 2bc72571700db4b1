/*
 * Plays a script against the code that uses the port and records what that code does. Run moves
 * step_ forward until it meets an unfinished Expect or Silence, and it is called only from
 * opening, sending, polling and waiting, so a step takes effect inside one of those calls. Misuse
 * goes into faults_ and the call carries on, so a test has to look at faults() itself.
 */
#include "support/scripted_port.h"

#include <algorithm>
#include <cstdio>

namespace mirto::testing {
namespace {

std::string Hex(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

}  // namespace

ScriptedPort::ScriptedPort(FakeClock& clock, Script script) : clock_(clock), script_(std::move(script)) {}

void ScriptedPort::Run() {
  while (step_ < script_.size()) {
    Step& step = script_[step_];
    if (auto* reply = std::get_if<Reply>(&step)) {
      readable_.insert(readable_.end(), reply->bytes.begin(), reply->bytes.end());
    } else if (std::holds_alternative<Hangup>(step)) {
      lost_ = true;
    } else if (std::holds_alternative<Stop>(step)) {
      stop_asked_ = true;
    } else if (auto* silence = std::get_if<Silence>(&step)) {
      // -1 means this Silence has not begun. Its end is fixed when first reached, so later calls
      // do not push it back: 2 ticks reached at time T end at T + 2 * kTickPeriod.
      if (silence_end_.count() < 0) silence_end_ = clock_.Elapsed() + silence->ticks * FakeClock::kTickPeriod;
      if (clock_.Elapsed() < silence_end_) return;
      silence_end_ = std::chrono::microseconds{-1};
    } else if (auto* expect = std::get_if<Expect>(&step)) {
      if (expect_pos_ < expect->bytes.size()) return;
      expect_pos_ = 0;
    }
    ++step_;
  }
}

bool ScriptedPort::Open(std::uint8_t port_number, std::uint8_t speed_code) {
  open_calls_.emplace_back(port_number, speed_code);
  if (open_) Fault("Open while open");
  if (refuse_open_) return false;
  ++opens_;
  open_ = true;
  Run();
  return true;
}

void ScriptedPort::Close() {
  if (!open_) Fault("Close without a successful Open");
  ++closes_;
  open_ = false;
}

void ScriptedPort::SendByte(std::uint8_t b) {
  sent_.push_back(b);
  if (!open_) Fault("SendByte " + Hex(b) + " while closed");
  // Lets a Silence that has just run out give way, so that the Expect behind it judges this byte.
  Run();
  if (step_ < script_.size()) {
    if (auto* expect = std::get_if<Expect>(&script_[step_])) {
      // In range, because Run steps over an Expect with nothing left to match, an empty one
      // included.
      const std::uint8_t wanted = expect->bytes[expect_pos_];
      if (b != wanted) Fault("sent " + Hex(b) + " at byte " + std::to_string(sent_.size() - 1) + ", expected " + Hex(wanted));
      // A wrong byte uses up its place too, so one difference does not shift the comparison of
      // those after it.
      ++expect_pos_;
      Run();
      return;
    }
  }
  // Past the end of the script or during a Silence: the byte is only recorded.
}

void ScriptedPort::Drain() {
  if (!open_) Fault("Drain while closed");
  drains_.push_back(sent_.size());
}

std::optional<std::uint8_t> ScriptedPort::PollByte() {
  if (!open_) Fault("PollByte while closed");
  Run();
  if (readable_.empty()) return std::nullopt;
  const std::uint8_t b = readable_.front();
  readable_.pop_front();
  return b;
}

void ScriptedPort::AwaitInput(std::chrono::microseconds at_most) {
  if (!open_) Fault("AwaitInput while closed");
  Run();
  if (!readable_.empty() || lost_) return;
  // An at_most of 0 still moves the clock by 1 us, so a caller that waits in a loop gets on.
  clock_.Advance(std::clamp(at_most, std::chrono::microseconds{1}, clock_.UntilNextTick()));
  Run();
}

}  // namespace mirto::testing
