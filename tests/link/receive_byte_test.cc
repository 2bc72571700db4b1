// ReceiveByte's time-out rule on a fake clock: more than TimeoutTicks ticks, counted modulo
// 65536, so the time-out comes between TimeoutTicks and TimeoutTicks + 1 tick periods after the call.
#include "link/receive_byte.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "support/fake_clock.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"

namespace mirto::link {
namespace {

using std::chrono::microseconds;
using testing::FakeClock;
using testing::Hangup;
using testing::Reply;
using testing::Script;
using testing::ScriptedPort;
using testing::Silence;

constexpr microseconds kTick = FakeClock::kTickPeriod;
const std::string kTimedOutLine = "\x92\xA0\xA9\xAC\xA0\xE3\xE2 2\r\n";  // Таймаут 2

struct WaitCase {
  const char* name;
  std::uint8_t timeout_ticks;
  std::uint16_t start_ticks;
  microseconds into_tick;  // where in its tick the call starts
  Script script;
  std::optional<std::uint8_t> result;
  microseconds waited;
  std::string log;
};

// Test output names the case, not the struct's bytes.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class ReceiveByteCase : public ::testing::TestWithParam<WaitCase> {};

TEST_P(ReceiveByteCase, WaitsAsLongAsTheRuleSays) {
  const WaitCase& c = GetParam();
  testing::TempDir dir;
  FakeClock clock(c.start_ticks, c.into_tick);
  ScriptedPort port(clock, c.script);
  ASSERT_TRUE(port.Open(1, 7));
  {
    ExchangeLog log = ExchangeLog::Open((dir / "downlev.log").string());
    EXPECT_EQ(ReceiveByte(port, clock, c.timeout_ticks, log), c.result);
  }
  EXPECT_EQ(clock.Elapsed(), c.waited);
  EXPECT_EQ(dir.Read("downlev.log"), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    ReceiveByte, ReceiveByteCase,
    ::testing::Values(
        WaitCase{"DefaultFromATickBoundary", 3, 100, microseconds{0}, {}, std::nullopt, 4 * kTick, kTimedOutLine},
        WaitCase{"DefaultFromTheEndOfATick", 3, 100, kTick - microseconds{1}, {}, std::nullopt,
                 3 * kTick + microseconds{1}, kTimedOutLine},
        WaitCase{"ZeroEndsAtTheNextTick", 0, 100, microseconds{20000}, {}, std::nullopt, kTick - microseconds{20000},
                 kTimedOutLine},
        // Started at 65534 and read at 1: three ticks have elapsed, so it goes on waiting.
        WaitCase{"AcrossTheWrap", 3, 0xFFFE, microseconds{0}, {}, std::nullopt, 4 * kTick, kTimedOutLine},
        WaitCase{"LongestTimeOutAcrossTheWrap", 255, 0xFF80, microseconds{0}, {}, std::nullopt, 256 * kTick,
                 kTimedOutLine},
        WaitCase{"ByteWaitingAlready", 3, 7, microseconds{0}, {Reply{{0x42}}}, 0x42, microseconds{0}, ""},
        WaitCase{"ByteArrivingInTime", 3, 0xFFFF, microseconds{0}, {Silence{3}, Reply{{0x42}}}, 0x42, 3 * kTick, ""},
        WaitCase{"ByteArrivingTooLate", 3, 0xFFFF, microseconds{0}, {Silence{5}, Reply{{0x42}}}, std::nullopt,
                 4 * kTick, kTimedOutLine},
        // A lost line is not a time-out: nothing is logged, the caller sees Lost().
        WaitCase{"LineLost", 3, 0, microseconds{0}, {Silence{1}, Hangup{}}, std::nullopt, kTick, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveByte, SwitchedOffLogWritesNothing) {
  FakeClock clock;
  ScriptedPort port(clock, {});
  ASSERT_TRUE(port.Open(1, 7));
  ExchangeLog off;
  EXPECT_EQ(ReceiveByte(port, clock, 3, off), std::nullopt);
  EXPECT_EQ(clock.Elapsed(), 4 * kTick);
}

}  // namespace
}  // namespace mirto::link
