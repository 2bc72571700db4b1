// A stop signal reaches the command under way through the watched Device: one that came after
// mirtoctl's last look at its stop and before the command's exchange began keeps that command
// back, as one during the wait for the register's first reply does.
#include "stop_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "api/exchange_scripts.h"
#include "mirto/mirto.hpp"
#include "mirto/port.hpp"
#include "support/fake_clock.h"
#include "support/run_in_child.h"
#include "support/scripted_port.h"

namespace mirto::ctl {
namespace {

using testing::Bytes;

// 0x11 with password 30; its answer.
const Bytes kStatusRequest = {0x05, 0x11, 0x1E, 0x00, 0x00, 0x00};
const Bytes kStatusAnswer = {0x02, 0x11, 0x00};

TEST(StopWatch, AStopJustBeforeTheCommandKeepsItBack) {
  const testing::ChildOutcome child = testing::RunInChild([] {
    StopWatch stops;
    testing::FakeClock clock;
    testing::ScriptedPort port(clock, testing::Exchanged(kStatusRequest, kStatusAnswer));
    DeviceOptions options;
    options.path = "/dev/scripted";
    Device device = std::get<Device>(OpenDevice(options, port, clock));
    stops.Watch(&device);
    // The stop comes after the look at stopped() that lets the command go.
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 5000 && !stops.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stops.Watch(&device);  // taken once the watcher has let go: its Cancel has been made
    const CommandResult result = std::get<CommandResult>(device.Execute(0x11, std::string_view("30")));
    std::string text = result.ok() ? "answered" : result.reason;
    if (result.outcome == Outcome::NotSent) text += ", not sent";
    if (port.sent().size() > 1) text += "; the request went out";
    stops.Watch(nullptr);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out, "cancelled, not sent");
}

}  // namespace
}  // namespace mirto::ctl
