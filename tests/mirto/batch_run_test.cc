/*
 * Runs the batch mode from its arguments to the result file, with a simulated register in place of
 * the serial port. The fixture works in a temporary folder of its own, so in.dat, out.dat and
 * mirto.cfg are found there by their plain names. RunBatch turns input lines into request blocks,
 * which AnsweringPort records and answers, and writes a result line for each input line. The tests
 * then compare both ends: the recorded blocks and port openings, and the bytes left in the files.
 * The port moves the fake clock itself, so waiting takes no real time.
 */
#include "batch_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "link/exchange.h"
#include "link/settings.h"
#include "mirto/port.hpp"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace mirto::frontend {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A register that answers every request at once with its command code and error code 0 (or
// refuses one command's requests with NAK), and records the request blocks (count byte to last data byte) and the ports it was opened on.
class AnsweringPort final : public Port {
 public:
  explicit AnsweringPort(testing::FakeClock& clock) : clock_(clock) {}

  bool Open(std::uint8_t port_number, std::uint8_t speed_index) override {
    opens.emplace_back(port_number, speed_index);
    return true;
  }
  void Close() override {}
  void SendByte(std::uint8_t b) override {
    // Between STX and the check byte every byte is data, even one equal to STX or ENQ, so this
    // state is tested before the control bytes.
    if (in_block_) {
      block_.push_back(b);
      // The first byte fixes the length: a count of 5 ends the block at 7 bytes. The check byte is
      // then dropped without being verified, so the tests can list blocks without it.
      if (block_.size() == block_[0] + 2u) {  // count, N bytes, check byte
        in_block_ = false;
        block_.pop_back();
        requests.push_back(block_);
        // A block with count 0 has no command byte; its answer carries code 0.
        const std::uint8_t code = block_.size() > 1 ? block_[1] : 0;
        if (refused_code && code == *refused_code) {
          readable_.push_back(link::kNak);  // every time: the exchange fails after 11
          return;
        }
        // The answer is ACK, STX, count 2, the command code, error code 0 and the check byte,
        // which is the XOR of the three bytes before it. The XOR with the zero error code changes
        // nothing, so 2 ^ code is enough.
        for (std::uint8_t r : {link::kAck, link::kStx, std::uint8_t{2}, code, std::uint8_t{0},
                               static_cast<std::uint8_t>(2 ^ code)}) {
          readable_.push_back(r);
        }
      }
    } else if (b == link::kStx) {
      in_block_ = true;
      block_.clear();
    } else if (b == link::kEnq) {
      readable_.push_back(link::kNak);  // idle
    }
  }
  void Drain() override {}
  std::optional<std::uint8_t> PollByte() override {
    if (readable_.empty()) {
      // An empty poll must move the clock, or a caller polling until a deadline would never reach
      // it.
      clock_.Advance(std::chrono::microseconds(100));
      return std::nullopt;
    }
    const std::uint8_t b = readable_.front();
    readable_.pop_front();
    return b;
  }
  // The whole wait passes at once, whether or not bytes are queued.
  void AwaitInput(std::chrono::microseconds at_most) override { clock_.Advance(at_most); }
  bool Lost() const override { return false; }
  bool StopAsked() const override { return false; }

  std::vector<std::pair<std::uint8_t, std::uint8_t>> opens;
  std::vector<Bytes> requests;
  std::optional<std::uint8_t> refused_code;  // request blocks of this command get NAK

 private:
  testing::FakeClock& clock_;
  bool in_block_ = false;
  Bytes block_;
  std::deque<std::uint8_t> readable_;
};

// The order of the members matters: cwd_ is built from the path of dir, port keeps a reference to
// clock, and devices points to both. The settings live as long as the fixture, so what one run
// changes is seen by the next run of the same test.
class BatchRunTest : public ::testing::Test {
 protected:
  BatchRunTest() : cwd_(dir.path()), port(clock), devices{.port = &port, .clock = &clock} {
    settings.ConfigPath = "mirto.cfg";
  }

  void Run(const std::vector<std::string>& args) { RunBatch(args, settings, devices); }

  testing::TempDir dir;
  testing::ScopedCurrentDir cwd_;
  testing::FakeClock clock;
  AnsweringPort port;
  Settings settings;
  PortAndClock devices;
};

TEST_F(BatchRunTest, ArgumentErrorsLeaveBothFilesAlone) {
  // The code must be exactly two hexadecimal digits, and the port is checked even when the code is
  // good. Port "40" is refused here, although "39" and "12" are accepted in
  // PortAndCommandCodeFromTheArguments.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"5"},
      {"search"},
      {"2"},
      {"2", "5"},
      {"2", "123"},
      {"2", "G1"},
      {"2", "1G"},
      {"2", "g1"},
      {"2", ""},
      {"2", " 1"},
      {"0", "11"},
      {"5", "11"},
      {"40", "11"},
      {"search", "11"},
      {"", "11"},
      {"5", "G1"},
  };
  dir.Write("in.dat", "1\r\n");
  dir.Write("out.dat", "old\r\n");
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "\"" + a + "\" ";
    // The run ends the process, so it happens in a child. The files are on disk, which lets the
    // parent see what the child did to them.
    EXPECT_EXIT(Run(args), ::testing::ExitedWithCode(1), "") << shown;
    EXPECT_EQ(dir.Read("in.dat"), "1\r\n") << shown;
    EXPECT_EQ(dir.Read("out.dat"), "old\r\n") << shown;
  }
  EXPECT_TRUE(port.opens.empty());
}

TEST_F(BatchRunTest, ArgumentErrorCreatesNoFiles) {
  EXPECT_EXIT(Run({"2", "G1"}), ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(dir.Exists("in.dat"));
  EXPECT_FALSE(dir.Exists("out.dat"));
}

// Only the first character of the port argument gives the number: "39" opens port 3 and "12" port
// 1. Digits of the code may be in either case, and arguments after the second are ignored.
TEST_F(BatchRunTest, PortAndCommandCodeFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::uint8_t port;
    Bytes request;  // the last request block of the run, for an empty line
    const char* out;
  };
  // The first byte counts what follows it: the command code and four zero bytes make 5. An empty
  // input line thus still yields a block of full length, with its missing fields sent as zeros.
  const Bytes k03 = {0x05, 0x03, 0x00, 0x00, 0x00, 0x00};
  const Bytes k1E = {0x09, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Case cases[] = {
      {{"1", "03"}, 1, k03, "0,03,00\r\n"},
      {{"4", "03"}, 4, k03, "0,03,00\r\n"},
      {{"39", "03"}, 3, k03, "0,03,00\r\n"},
      {{"12", "03"}, 1, k03, "0,03,00\r\n"},
      // 0x0A has no request count, so its block is empty (0xA0 would carry 12 bytes).
      {{"2", "0a"}, 2, {0x00}, "0,00,00\r\n"},
      {{"2", "0A"}, 2, {0x00}, "0,00,00\r\n"},
      {{"2", "1e"}, 2, k1E, "0,1E,00\r\n"},
      {{"2", "1E"}, 2, k1E, "0,1E,00\r\n"},
      {{"2", "16", "extra", "more"}, 2, {0x01, 0x16}, "0,16,00\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    port.opens.clear();
    port.requests.clear();
    // A lone line end is one empty line, so the run makes one result line.
    dir.Write("in.dat", "\r\n");
    Run(c.args);
    ASSERT_FALSE(port.requests.empty());
    // The last block is compared because 1E sends a 2E query ahead of its own request.
    EXPECT_EQ(port.requests.back(), c.request);
    EXPECT_FALSE(port.opens.empty());
    for (const auto& open : port.opens) EXPECT_EQ(open.first, c.port);
    EXPECT_EQ(settings.PortNumber, c.port);
    EXPECT_EQ(dir.Read("out.dat"), c.out);
  }
}

// A number goes out in four bytes, lowest first: 30 becomes 1E 00 00 00. The result line holds the
// exchange result, then the command code and error code as two hexadecimal digits each. The old
// output is longer than the new one, so any rest of it would show.
TEST_F(BatchRunTest, OneResultLinePerInputLineAnEmptyOneToo) {
  dir.Write("in.dat", "30\r\n\r\n7\r\n");
  dir.Write("out.dat", "a much longer old content that must go\r\n");
  Run({"2", "03"});
  EXPECT_EQ(dir.Read("out.dat"), "0,03,00\r\n0,03,00\r\n0,03,00\r\n");
  ASSERT_EQ(port.requests.size(), 3u);
  EXPECT_EQ(port.requests[0], (Bytes{0x05, 0x03, 0x1E, 0x00, 0x00, 0x00}));
  EXPECT_EQ(port.requests[1], (Bytes{0x05, 0x03, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(port.requests[2], (Bytes{0x05, 0x03, 0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(dir.Read("in.dat"), "30\r\n\r\n7\r\n");
}

TEST_F(BatchRunTest, TableCommandIsPrecededByTheStructureQuery) {
  dir.Write("in.dat", "10,2,3,4\r\n");
  Run({"1", "1F"});
  ASSERT_EQ(port.requests.size(), 2u);
  // 0x2E with fields one, two and four; then 0x1F with all four.
  EXPECT_EQ(port.requests[0], (Bytes{0x07, 0x2E, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x04}));
  // The third field takes two bytes here, so the count is 1 + 4 + 1 + 2 + 1 = 9; the query leaves
  // that field out and counts 7.
  EXPECT_EQ(port.requests[1], (Bytes{0x09, 0x1F, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x04}));
  // Only the line of 0x1F.
  const std::string out = dir.Read("out.dat");
  EXPECT_EQ(out.rfind("0,1F,00", 0), 0u) << out;
  // The first line end is also the last two bytes, so there is exactly one line.
  EXPECT_EQ(out.find("\r\n"), out.size() - 2) << out;
}

// A pre-query that fails leaves the field's size unknown: the table command is not sent, its line
// gets the pre-query's result, and the next line starts afresh.
TEST_F(BatchRunTest, FailedStructureQueryIsTheLineAndTheCommandIsNotSent) {
  for (const char* code : {"1E", "1F"}) {
    SCOPED_TRACE(code);
    port.requests.clear();
    port.refused_code = 0x2E;
    dir.Write("in.dat", "0,2,1,1,5\r\n0,2,1,1,5\r\n");
    Run({"1", code});
    EXPECT_EQ(dir.Read("out.dat"), "1,\r\n1,\r\n");
    // Each of the two lines sends its query 11 times before giving up, which makes 22 blocks, and
    // none of them is the table command.
    ASSERT_EQ(port.requests.size(), 22u);
    for (const Bytes& request : port.requests) EXPECT_EQ(request[1], 0x2E);
  }
  // With a speed code that the exchange refuses, the query fails with result 4 instead of 1, and
  // the line takes over that result too.
  settings.SpeedCode = 7;
  dir.Write("in.dat", "0,2,1,1\r\n");
  Run({"1", "1F"});
  EXPECT_EQ(dir.Read("out.dat"), "4,\r\n");
}

// A missing input counts as an empty one: the file is made, and the old output is still emptied.
TEST_F(BatchRunTest, MissingInputIsCreatedEmptyAndNothingIsExchanged) {
  dir.Write("out.dat", "old\r\n");
  Run({"2", "11"});
  EXPECT_TRUE(dir.Exists("in.dat"));
  EXPECT_EQ(dir.Read("in.dat"), "");
  EXPECT_EQ(dir.Read("out.dat"), "");
  EXPECT_TRUE(port.opens.empty());
}

TEST_F(BatchRunTest, EmptyInputGivesEmptyOutput) {
  dir.Write("in.dat", "");
  Run({"2", "11"});
  EXPECT_EQ(dir.Read("out.dat"), "");
  EXPECT_TRUE(port.opens.empty());
}

TEST_F(BatchRunTest, FailedExchangesAreWrittenAndTheRunGoesOn) {
  settings.SpeedCode = 7;  // refused by every exchange, before the port is touched
  dir.Write("in.dat", "1\r\n2\r\n");
  Run({"3", "11"});
  EXPECT_EQ(dir.Read("out.dat"), "4,\r\n4,\r\n");
  EXPECT_TRUE(port.opens.empty());
}

// The third field is the new speed. The first line is sent at the initial speed 0 and sets 3; the
// second is sent at 3 and sets 5, which stays in the settings and is saved to the file that
// ConfigPath names.
TEST_F(BatchRunTest, NewSpeedHoldsFromTheNextLine) {
  dir.Write("in.dat", "30,1,3,100\r\n30,1,5,0\r\n");
  Run({"2", "14"});
  EXPECT_EQ(dir.Read("out.dat"), "0,14,00\r\n0,14,00\r\n");
  ASSERT_EQ(port.opens.size(), 2u);
  EXPECT_EQ(port.opens[0].second, 0);
  EXPECT_EQ(port.opens[1].second, 3);
  EXPECT_EQ(settings.SpeedCode, 5);
  EXPECT_EQ(settings.Exchange.TimeoutTicks, 5);
  const std::string config = dir.Read("mirto.cfg");
  EXPECT_NE(config.find("DSPEED=5\r\n"), std::string::npos) << config;
  EXPECT_NE(config.find("PATH_D=mirto.cfg\r\n"), std::string::npos) << config;
}

}  // namespace
}  // namespace mirto::frontend
