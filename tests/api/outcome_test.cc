// What the register may have done with a command, told through the library against the virtual
// register with its faults: not sent, answered, or may have been executed, each checked against
// the register's own trace of whether the request reached it. Then the cancel trials: writes
// cancelled through the C ABI at random moments, read back from the register.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mirto/mirto.h"
#include "mirto/mirto.hpp"
#include "support/scoped_port_table.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto {
namespace {

using testing::ScopedPortTable;
using testing::SimProcess;
using testing::TempDir;

// The register's trace notes a request it took as "request 0x11, count 5".
constexpr char kStatusTaken[] = "request 0x11";

struct OutcomeCase {
  const char* name;
  std::vector<std::string> faults;
  ExchangeResult result;
  Outcome outcome;
  bool reached;          // the register's trace shows that it took the request
  const char* says = "";  // in the reason, or in the warning when answered
  int timeout_ticks = 3;  // 0 for the cases that wait out every time-out
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {
 protected:
  TempDir dir_;
  ScopedPortTable ports_{{"", "", "", ""}, dir_.path().string()};
};

TEST_P(OutcomeTest, TheResultSaysWhatTheRegisterDid) {
  const OutcomeCase& c = GetParam();
  std::vector<std::string> args = {"--speed", "6", "-v"};
  for (const std::string& fault : c.faults) args.insert(args.end(), {"--fault", fault});
  const auto trace = dir_.path() / "trace.txt";
  std::optional<SimProcess> sim(std::in_place, args, trace);
  ASSERT_TRUE(sim->started());
  DeviceOptions options;
  options.path = sim->device();
  options.speed_code = 6;
  options.timeout_ticks = c.timeout_ticks;
  auto opened = Device::Open(options);
  ASSERT_TRUE(std::holds_alternative<Device>(opened));
  Device device = std::get<Device>(std::move(opened));
  const std::vector<std::string> password = {"30"};
  const auto executed = device.Execute(0x11, password);
  ASSERT_TRUE(std::holds_alternative<CommandResult>(executed));
  const CommandResult& result = std::get<CommandResult>(executed);
  sim->Stop();

  EXPECT_EQ(result.result, c.result) << result.reason;
  EXPECT_EQ(result.outcome, c.outcome) << result.reason;
  EXPECT_EQ(dir_.Read("trace.txt").find(kStatusTaken) != std::string::npos, c.reached) << dir_.Read("trace.txt");
  const std::string& words = result.ok() ? result.warning : result.reason;
  EXPECT_NE(words.find(c.says), std::string::npos) << words;
  // The reason says "may have been executed" exactly when the outcome does.
  EXPECT_EQ(result.reason.ends_with(": may have been executed"), c.outcome == Outcome::MayHaveExecuted) << result.reason;
  if (result.ok()) {
    EXPECT_EQ(result.answer_line.substr(0, 6), "11,00,");
  } else {
    EXPECT_TRUE(result.answer_line.empty());
    EXPECT_TRUE(result.warning.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sim, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"Clean", {}, ExchangeResult::Ok, Outcome::Answered, true},
        OutcomeCase{"Silent", {"silent"}, ExchangeResult::Failed, Outcome::NotSent, false, "no reply to ENQ", 0},
        OutcomeCase{"EveryRequestRefused", {"nak-request:1000"}, ExchangeResult::Failed, Outcome::NotSent, false,
                    "request refused 11 times"},
        OutcomeCase{"StaleAnswerFirst", {"stale-answer"}, ExchangeResult::Failed, Outcome::NotSent, false,
                    "stale answer"},
        OutcomeCase{"SilentRightAfterTheAck", {"silent-after-ack"}, ExchangeResult::Failed, Outcome::MayHaveExecuted,
                    true, "no reply to ENQ", 0},
        OutcomeCase{"GoneRightAfterTheAck", {"hang-up:0"}, ExchangeResult::Failed, Outcome::MayHaveExecuted, true,
                    "device lost"},
        OutcomeCase{"EveryAnswerWithAnotherCode", {"other-code:1000"}, ExchangeResult::Failed,
                    Outcome::MayHaveExecuted, true, "answer not to this command 11 times"},
        OutcomeCase{"OneAnswerWithAnotherCode", {"other-code:1"}, ExchangeResult::Ok, Outcome::Answered, true},
        OutcomeCase{"AnsweredTwiceDifferently", {"answer-twice:1"}, ExchangeResult::Failed, Outcome::MayHaveExecuted,
                    true, "two different answers to one request"},
        OutcomeCase{"CountDamagedUpward", {"count-up:255"}, ExchangeResult::Failed, Outcome::MayHaveExecuted, true,
                    "answer incomplete"},
        OutcomeCase{"EveryCheckByteWrong", {"bad-check:1000"}, ExchangeResult::Failed, Outcome::MayHaveExecuted, true,
                    "answer check byte wrong 11 times"},
        // The whole answer is in and acknowledged, then the register is gone: the answer stands.
        OutcomeCase{"GoneAfterTheAnswer", {"hang-up:257"}, ExchangeResult::Ok, Outcome::Answered, true,
                    "answered, but the device was lost"}),
    [](const auto& info) { return std::string(info.param.name); });

// One write of the trial: a cell of table 2 (30 rows; field 1 a 4-byte number, field 2 a
// 21-byte text), each write its own cell, so that reading every cell back tells which went in.
struct Cell {
  int row;
  int field;
  std::string value;
};
std::vector<Cell> TrialCells(int count) {
  std::vector<Cell> cells;
  for (int i = 0; i < count; ++i) {
    const int field = i / 30 + 1;
    cells.push_back({i % 30 + 1, field, field == 1 ? std::to_string(1000 + i) : "w" + std::to_string(i)});
  }
  return cells;
}
std::string WriteLine(const Cell& c) {
  return "30,2," + std::to_string(c.row) + "," + std::to_string(c.field) + "," + c.value;
}
std::string ReadLine(const Cell& c) { return "30,2," + std::to_string(c.row) + "," + std::to_string(c.field); }

// 50 writes through the C ABI, each cancelled from another thread at a random moment (or not at
// all, when the cancel comes after it). Every write reported not sent is absent from the
// register, every answered one present, none on a clean line may have been executed, and no
// command meets a stale answer: the register had every answer acknowledged.
TEST(CancelTrial, CAbiCancelAtRandomMoments) {
  TempDir dir;
  ScopedPortTable ports({"", "", "", ""}, dir.path().string());
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  mirto_device* dev = nullptr;
  ASSERT_EQ(mirto_open(sim.device().c_str(), 6, &dev), 0);
  std::mt19937 random(20261220);
  // Up to a little longer than one write (its 0x2E query and the write, each with its 50 ms
  // pause before the ACK), so that cancels fall everywhere in it.
  std::uniform_int_distribution<int> moment_us(0, 160000);
  const std::vector<Cell> cells = TrialCells(50);
  std::vector<int> outcomes;
  char answer[MIRTO_ANSWER_MAX];
  for (const Cell& cell : cells) {
    const auto delay = std::chrono::microseconds(moment_us(random));
    std::thread canceller([dev, delay] {
      std::this_thread::sleep_for(delay);
      mirto_cancel(dev);
    });
    const int rc = mirto_execute(dev, 0x1E, WriteLine(cell).c_str(), answer, sizeof answer);
    canceller.join();
    const int outcome = mirto_last_outcome(dev);
    const std::string message = mirto_last_message(dev);
    EXPECT_EQ(message.find("stale"), std::string::npos) << message;
    if (rc == MIRTO_OK) {
      EXPECT_EQ(outcome, MIRTO_ANSWERED);
      EXPECT_EQ(std::string(answer), "1E,00");
    } else {
      EXPECT_EQ(rc, MIRTO_FAILED) << message;
      EXPECT_EQ(outcome, MIRTO_NOT_SENT) << message;
      EXPECT_TRUE(message.ends_with("cancelled")) << message;  // the write, or its 0x2E query
    }
    outcomes.push_back(outcome);
  }
  int answered = 0;
  int not_sent = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const int rc = mirto_execute(dev, 0x1F, ReadLine(cells[i]).c_str(), answer, sizeof answer);
    ASSERT_EQ(rc, MIRTO_OK) << mirto_last_message(dev);
    const std::string read = answer;
    const bool present = read.ends_with("," + cells[i].value);
    if (outcomes[i] == MIRTO_ANSWERED) {
      ++answered;
      EXPECT_TRUE(present) << i << ": answered, reads " << read;
    } else {
      ++not_sent;
      EXPECT_FALSE(present) << i << ": not sent, reads " << read;
    }
  }
  mirto_close(dev);
  // Both kinds happened, or the trial proved little.
  EXPECT_GT(answered, 0);
  EXPECT_GT(not_sent, 0);
  std::printf("C ABI cancel trial: %d answered, %d not sent\n", answered, not_sent);
}

}  // namespace
}  // namespace mirto
