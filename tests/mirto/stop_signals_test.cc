// The program's stop signals reach the library only through what the program hands it: the Device
// it names for cancelling, and its flag for its own files. A stop signal that comes while an
// exchange waits leaves a Device that is not named to finish its command; the named one is
// cancelled before the register took the request, also when the signal came just before Execute.
#include "stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirto/port.hpp"
#include "api/exchange_scripts.h"
#include "mirto/mirto.hpp"
#include "support/fake_clock.h"
#include "support/run_in_child.h"
#include "support/scripted_port.h"

namespace mirto::testing {
namespace {

// 0x11 with password 30, written out; its answer.
const Bytes kStatusRequestBlock = {0x02, 0x05, 0x11, 0x1E, 0x00, 0x00, 0x00, 0x0A};
const Bytes kStatusAnswer = {0x07, 0x11, 0x00, 0xFF, 0x41, 0x42, 0xFF, 0xFF};

// The scripted port, where the first wait for input is when a stop signal comes (none: 0).
class SignalledPort final : public Port {
 public:
  SignalledPort(ScriptedPort& port, int signal_number) : port_(port), signal_number_(signal_number) {}
  [[nodiscard]] bool Open(std::uint8_t port_number, std::uint8_t speed_code) override {
    return port_.Open(port_number, speed_code);
  }
  void Close() override { port_.Close(); }
  void SendByte(std::uint8_t b) override { port_.SendByte(b); }
  void Drain() override { port_.Drain(); }
  [[nodiscard]] std::optional<std::uint8_t> PollByte() override { return port_.PollByte(); }
  void AwaitInput(std::chrono::microseconds at_most) override {
    if (!signalled_ && signal_number_ != 0) {
      signalled_ = true;
      raise(signal_number_);  // its handler has run when this returns
    }
    port_.AwaitInput(at_most);
  }
  [[nodiscard]] bool Lost() const override { return port_.Lost(); }
  [[nodiscard]] bool StopAsked() const override { return port_.StopAsked(); }

 private:
  ScriptedPort& port_;
  int signal_number_;
  bool signalled_ = false;
};

struct StopCase {
  const char* name;
  bool named;               // the program named the Device for cancelling
  bool before;              // the signal comes before Execute starts (the Device forgets that Cancel)
  const char* outcome;      // what the command ended with, and the program's own flag
};

TEST(StopSignals, CancelOnlyTheDeviceTheProgramNamed) {
  const StopCase cases[] = {
      {"not named", false, false, "answered; stop requested"},
      {"named", true, false, "cancelled, not sent; stop requested"},
      {"named, the signal just before Execute", true, true, "cancelled, not sent; stop requested"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildOutcome child = RunInChild([&c] {
      frontend::InstallStopHandlers();
      FakeClock clock;
      // The register's NAK comes a tick after the ENQ: the driver waits for it.
      ScriptedPort script(clock, {Expect{{kEnq}}, Silence{1}, Reply{{kNak}}, Expect{kStatusRequestBlock}, Reply{{kAck}},
                                  Reply{Block(kStatusAnswer)}, Expect{{kAck}}, Expect{{kEnq}}, Reply{{kNak}}});
      SignalledPort port(script, c.before ? 0 : SIGTERM);
      DeviceOptions options;
      options.path = "/dev/scripted";
      Device device = std::get<Device>(OpenDevice(options, port, clock));
      std::optional<frontend::CancelledOnStop> named;
      if (c.named) named.emplace(device);
      if (c.before) raise(SIGTERM);
      const CommandResult result = std::get<CommandResult>(device.Execute(0x11, std::string_view("30")));
      std::string text = result.ok() ? "answered" : result.reason;
      if (result.outcome == Outcome::NotSent) text += ", not sent";
      text += frontend::StopRequested() ? "; stop requested" : "; no stop";
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.out, c.outcome);
  }
}

}  // namespace
}  // namespace mirto::testing
