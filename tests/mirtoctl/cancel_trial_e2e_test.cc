// The cancel trial through mirtoctl: 50 writes, each stopped by SIGINT at a random moment, then
// every cell read back from the virtual register. A write reported not sent (or not reported at
// all: the signal came before anything went out) is absent, an answered one present; none on a
// clean line may have been executed, and no command meets a stale answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mirtoctl/support/ctl_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

using nlohmann::json;

TEST(CancelTrial, MirtoctlStoppedBySigintAtRandomMoments) {
  TempDir dir;
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  std::mt19937 random(1220);
  // From the start of the process to a little past the end of one write (its 0x2E query and the
  // write, each with its 50 ms pause before the ACK).
  std::uniform_int_distribution<int> moment_us(0, 200000);
  constexpr int kWrites = 50;
  std::vector<std::string> outcomes;  // "" when no result came out
  for (int i = 0; i < kWrites; ++i) {
    const std::string row = std::to_string(i % 30 + 1);
    const std::string field = std::to_string(i / 30 + 1);
    const std::string value = i < 30 ? std::to_string(1000 + i) : "w" + std::to_string(i);
    CtlProcess ctl(dir.path(), {"-d", sim.device(), "-s", "6", "--json", "1E", "30", "2", row, field, value},
                   Env(dir.path()));
    ASSERT_TRUE(ctl.started());
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ctl.Signal(SIGINT);
    const std::optional<CtlRun> r = ctl.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(r.has_value()) << i << ": SIGINT did not end it";
    EXPECT_EQ(r->err.find("stale"), std::string::npos) << r->err;
    std::string outcome;
    if (!r->out.empty()) {
      const json result = json::parse(r->out);
      outcome = result.value("outcome", "");
      if (outcome == "answered") {
        EXPECT_EQ(result["ok"], true) << r->out;
      }
      if (outcome == "not sent") {
        // The write itself, or the 0x2E query before it ("field size query 0x2E: cancelled").
        EXPECT_TRUE(result["reason"].get<std::string>().ends_with("cancelled")) << r->out;
      }
      EXPECT_NE(outcome, "may have been executed") << r->out;
    }
    outcomes.push_back(outcome);
  }
  std::string reads;
  for (int i = 0; i < kWrites; ++i) {
    reads += "1F,30,2," + std::to_string(i % 30 + 1) + "," + std::to_string(i / 30 + 1) + "\n";
  }
  dir.Write("reads.txt", reads);
  const CtlRun read = RunCtl(dir.path(), {"-d", sim.device(), "-s", "6", "run"}, Env(dir.path()),
                             dir.path() / "reads.txt");
  ASSERT_EQ(read.exit_code, 0) << read.err;
  std::istringstream lines(read.out);
  int answered = 0;
  int not_sent = 0;
  for (int i = 0; i < kWrites; ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << read.out;
    const std::string value = i < 30 ? std::to_string(1000 + i) : "w" + std::to_string(i);
    const bool present = line.ends_with("," + value);
    if (outcomes[static_cast<std::size_t>(i)] == "answered") {
      ++answered;
      EXPECT_TRUE(present) << i << ": answered, reads " << line;
    } else {
      ++not_sent;
      EXPECT_FALSE(present) << i << ": " << (outcomes[static_cast<std::size_t>(i)].empty() ? "no result" : "not sent")
                            << ", reads " << line;
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(not_sent, 0);
  std::printf("mirtoctl SIGINT trial: %d answered, %d not sent\n", answered, not_sent);
}

}  // namespace
}  // namespace mirto::testing
