// Faults on the line, through the real binary against the virtual register: a damaged block after
// an accepted answer, failed field-structure queries before table commands, a last byte that must
// be on the line before the terminal is put back (also when the driver is stopped), register texts
// that hold line ends, and a soak under random single-byte faults in both directions.
//
// The soak runs 30 lines here; MIRTO_LONG_TESTS=1 makes it 2,000 (several minutes).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/exchange_log.h"
#include "e2e/register_fixture.h"
#include "support/driver_process.h"
#include "support/log_reading.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

std::string Repeat(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

std::size_t Occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string Settings(int speed_code, bool log_on) {
  return "DSPEED=" + std::to_string(speed_code) + "\r\nLOG_ON=" + (log_on ? "1" : "0") + "\r\nPATH_D=mirto.cfg\r\n";
}

// One register and one directory for the driver; the register's trace and the driver's output
// aside, lock files in a directory of their own.
class Bench {
 public:
  explicit Bench(const std::vector<std::string>& sim_args, int speed_code = 2, bool log_on = false) {
    std::vector<std::string> args = {"--speed", std::to_string(speed_code), "-v"};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    sim.emplace(args, aside / "sim.trace");
    dir.Write("mirtof.cfg", Settings(speed_code, log_on));
  }
  [[nodiscard]] DriverOptions Options() const {
    return WithPorts({sim->device(), "", "", ""}, locks.path(), aside.path());
  }
  // Runs `code` over `in` and returns the lines of out.dat; -1 in `exit_code` when it hung.
  std::vector<std::string> Run(const std::string& code, const std::string& in, int* exit_code = nullptr,
                               milliseconds at_most = milliseconds(120000)) {
    dir.Write("in.dat", in);
    DriverProcess driver(dir.path(), {"1", code}, Options());
    const int rc = driver.started() ? driver.ExitCode(at_most) : -1;
    if (exit_code != nullptr) *exit_code = rc;
    return CrLfLines(dir.Read("out.dat"));
  }
  [[nodiscard]] std::string Trace() const { return aside.Read("sim.trace"); }

  TempDir dir;
  TempDir aside;
  TempDir locks;
  std::optional<SimProcess> sim;
};

// --- a damaged block after an accepted answer ----------------------------------------------

// The register missed the driver's ACK and sends its answer once more, damaged: the driver refuses
// it, the register then says it is idle, and the line is the answer that was acknowledged.
TEST(LineFaults, DamagedBlockAfterAnAcceptedAnswerIsNotTheAnswer) {
  Bench bench({"--fault", "junk-after-answer:3"});
  ASSERT_TRUE(bench.sim->started());
  int rc = 0;
  const std::vector<std::string> out = bench.Run("FC", Repeat("\r\n", 4), &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(out.size(), 4u);
  for (const std::string& line : out) {
    EXPECT_TRUE(IsDeviceTypeLine(line)) << line;
    EXPECT_EQ(line, out[3]);  // the fourth had no junk after it
  }
  EXPECT_EQ(Occurrences(bench.Trace(), "fault junk-after-answer"), 3u);
}

// --- the field-structure query before 0x1E and 0x1F ----------------------------------------

// Table 2, row 1 holds the number 1 (field 1, 4 bytes) and the name "Кассир 1" (field 2, 21
// bytes); the lines alternate, so before each query FieldStructure holds the other field's size.
// Whatever the register's faults, a line is "1," or the true value, never one read at the wrong
// width.
TEST(LineFaults, TableReadIsRightOrFailsWhateverTheQueryMeets) {
  const std::string name = "0,1F,00,\x8A\xA0\xE1\xE1\xA8\xE0 1";
  const std::string number = "0,1F,00,1";
  for (const char* fault : {"nak-2e:11", "stale-answer", "nak-request:11", "noise-answer:3", "bad-check:22"}) {
    SCOPED_TRACE(fault);
    Bench bench({"--fault", fault});
    ASSERT_TRUE(bench.sim->started());
    int rc = 0;
    const std::vector<std::string> out = bench.Run("1F", Repeat("0,2,1,2\r\n0,2,1,1\r\n", 3), &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(out.size(), 6u);
    int failed = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      failed += out[i] == "1," ? 1 : 0;
      EXPECT_TRUE(out[i] == "1," || out[i] == (i % 2 == 0 ? name : number)) << "line " << i + 1 << ": " << out[i];
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(out.back(), number);
  }
}

// A register that refuses every field-structure query: no table command is sent at all, every
// line is "1,", and a write does not reach the register.
TEST(LineFaults, FailedStructureQuerySendsNoTableCommand) {
  Bench bench({"--fault", "nak-2e"});
  ASSERT_TRUE(bench.sim->started());
  int rc = 0;
  EXPECT_EQ(bench.Run("1E", "0,2,1,1,77\r\n", &rc), (std::vector<std::string>{"1,"}));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(bench.Run("1F", "0,2,1,1\r\n0,2,1,2\r\n", &rc), (std::vector<std::string>{"1,", "1,"}));
  const std::string trace = bench.Trace();
  EXPECT_EQ(Occurrences(trace, "fault nak-2e"), 33u);
  EXPECT_EQ(Occurrences(trace, "request 0x1E"), 0u);
  EXPECT_EQ(Occurrences(trace, "request 0x1F"), 0u);
}

// The batch run's own scenario: a garbage byte before an answer fails that line and the next, and
// they say so ("1,") instead of reading the number at the width of a text.
TEST(LineFaults, GarbageBeforeAnAnswerFailsTwoTableReadsLoudly) {
  Bench bench({"--fault", "noise-answer:1"});
  ASSERT_TRUE(bench.sim->started());
  const std::vector<std::string> out = bench.Run("1F", "0,2,1,1\r\n0,2,1,1\r\n0,2,1,1\r\n");
  EXPECT_EQ(out, (std::vector<std::string>{"1,", "1,", "0,1F,00,1"}));
}

// --- the last byte before the terminal is put back -------------------------------------------

// At 2400 bit/s every exchange of the first ten lines ends with the eleventh NAK to a bad answer,
// 50 ms after the ENQ before it: the register must see each NAK on its own line settings, not
// after the driver put the terminal back (ten chances for a NAK to come too late). On a loaded
// machine the virtual register itself may read a byte late and blame the line, so a run may be
// tried three times; a driver that does not wait for the line loses a NAK in nearly every run.
TEST(LineFaults, LastNakReachesTheRegisterBeforeTheLineIsPutBack) {
  std::string last_failure;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Bench bench({"--fault", "bad-check:110"}, 0);
    ASSERT_TRUE(bench.sim->started());
    const std::vector<std::string> out = bench.Run("FC", Repeat("\r\n", 12));
    ASSERT_EQ(out.size(), 12u);
    // The first line's answer stays waiting through lines 2 to 10 (refused each time) and is
    // taken, stale, by line 11; line 12 has the register to itself.
    const std::vector<std::string> expected_failures(11, "1,");
    const bool lines_right =
        std::vector<std::string>(out.begin(), out.begin() + 11) == expected_failures && IsDeviceTypeLine(out[11]);
    const std::size_t complaints = Occurrences(bench.Trace(), "not the register's line");
    if (lines_right && complaints == 0) return;
    last_failure = "attempt " + std::to_string(attempt) + ": " + std::to_string(complaints) +
                   " bytes after the line was put back; last line " + out[11];
  }
  ADD_FAILURE() << last_failure;
}

// Stopped while it waits to acknowledge an answer: the ACK it then sends still reaches the
// register, which is idle for the next run, whose first line is the answer, not "1,". At 2400
// bit/s the ACK's character time leaves the register ample time to read it. Three clean rounds
// out of at most six, for the same reason as above: a driver that drops its last ACK on a stop
// leaves the answer waiting every time.
TEST(LineFaults, StoppedDriverLeavesNoAnswerWaiting) {
  Bench bench({}, 0, true);
  ASSERT_TRUE(bench.sim->started());
  int clean_rounds = 0;
  std::string failures;
  for (int round = 1; round <= 6 && clean_rounds < 3; ++round) {
    SCOPED_TRACE(round);
    bench.dir.Write("in.dat", Repeat("\r\n", 50));
    const std::string log_before = bench.dir.Exists("downlev.log") ? bench.dir.Read("downlev.log") : "";
    const std::size_t checks_before = Occurrences(log_before, link::kLogGotCheck);
    const std::size_t complaints_before = Occurrences(bench.Trace(), "not the register's line");
    DriverProcess driver(bench.dir.path(), {"1", "FC"}, bench.Options());
    ASSERT_TRUE(driver.started());
    // The check byte of the third answer is in: the driver is inside its 50 ms pause before ACK.
    const auto deadline = Clock::now() + milliseconds(30000);
    while (Occurrences(bench.dir.Read("downlev.log"), link::kLogGotCheck) < checks_before + 3 &&
           Clock::now() < deadline) {
      PauseFor(milliseconds(1));
    }
    driver.Signal(SIGTERM);
    const std::optional<int> status = driver.Wait(milliseconds(5000));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    int rc = 0;
    const std::vector<std::string> again = bench.Run("FC", "\r\n", &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(again.size(), 1u);
    const bool clean = IsDeviceTypeLine(again[0]) &&
                       Occurrences(bench.Trace(), "not the register's line") == complaints_before;
    if (clean) {
      ++clean_rounds;
    } else {
      failures += "round " + std::to_string(round) + ": next line " + again[0] + "; ";
      if (!IsDeviceTypeLine(again[0])) (void)bench.Run("FC", "\r\n");  // takes the stale answer away
    }
  }
  EXPECT_EQ(clean_rounds, 3) << failures;
}

// --- register texts with line ends -----------------------------------------------------------

// A device name that holds CR, LF and Ctrl-Z: each is a blank in the line, which stays one line
// of out.dat for each line of in.dat.
TEST(LineFaults, LineEndsInARegisterTextStayInTheirLine) {
  Bench bench({"--fault", "line-ends-in-name"});
  ASSERT_TRUE(bench.sim->started());
  int rc = 0;
  bench.Run("FC", "\r\n\r\n", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(bench.dir.Read("out.dat"), Repeat("0,FC,00,1,0,1,0,7,0,AB  CD EF\r\n", 2));
}

// --- soak under random single-byte faults --------------------------------------------------

// The log of a run, record by record: the command of its request, the last answer block it
// acknowledged (count first; a byte that timed out is 0), and whether an answer was waiting before
// the request went out (stale: that answer is never the line's).
struct Record {
  unsigned command = 0;
  std::optional<Bytes> accepted;
  bool stale = false;
  bool request_sent = false;
};

std::vector<Record> Records(const std::string& log) {
  const std::vector<std::string_view> lines = LogLines(log);
  std::vector<Record> records;
  Record record;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const auto command = NumberAfter(lines[i], link::kLogCommand)) {
      record = Record{*command, std::nullopt, false, false};
    } else if (lines[i] == link::kLogSendingCommand) {
      record.request_sent = true;
    } else if (NumberAfter(lines[i], link::kLogGotAck) && !record.request_sent) {
      record.stale = true;  // an ENQ answered by ACK before the request
    } else if (lines[i] == link::kLogEnd) {
      records.push_back(record);
    } else if (auto block = AcceptedBlockAt(lines, i)) {
      record.accepted = std::move(block);
    }
  }
  return records;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (const char c : line) {
    if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// 0x11 carries the register's clock (frame bytes 26 to 31, fields 18 to 23 of its line): left out
// of every comparison.
constexpr std::size_t kClockFirstByte = 26;
constexpr std::size_t kClockBytes = 6;
constexpr std::size_t kClockFirstField = 2 + 18;

std::string WithoutClock(const std::string& line) {
  std::vector<std::string> fields = Fields(line);
  if (fields.size() < 3 || fields[1] != "11") return line;
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    if (i < kClockFirstField || i >= kClockFirstField + kClockBytes) out += fields[i];
  }
  return out;
}

Bytes WithoutClock(unsigned command, Bytes block) {
  if (command != 0x11) return block;
  for (std::size_t i = kClockFirstByte; i < kClockFirstByte + kClockBytes && i < block.size(); ++i) block[i] = 0;
  return block;
}

// The records of each line: the 0x2E query first for a table command (its own record only when
// the query succeeded), then the line's command.
std::optional<std::vector<std::vector<Record>>> RecordsByLine(const std::vector<Record>& records, unsigned command,
                                                              const std::vector<std::string>& out) {
  std::vector<std::vector<Record>> by_line;
  std::size_t r = 0;
  for (const std::string& line : out) {
    std::vector<Record> mine;
    if (command == 0x1F) {
      if (r >= records.size() || records[r].command != 0x2E) return std::nullopt;
      mine.push_back(records[r++]);
      if (r < records.size() && records[r].command == command) mine.push_back(records[r++]);
      if (line.rfind("0,", 0) == 0 && mine.size() != 2) return std::nullopt;
    } else {
      if (r >= records.size() || records[r].command != command) return std::nullopt;
      mine.push_back(records[r++]);
    }
    by_line.push_back(mine);
  }
  if (r != records.size()) return std::nullopt;
  return by_line;
}

struct SoakBatch {
  const char* code;
  unsigned command;
  std::vector<std::string> lines;  // repeated in turn
  std::uint32_t seed;
};

TEST(LineFaults, SoakUnderRandomByteFaultsEveryAnswerIsRightUnlessTheCheckCannotSeeIt) {
  const char* long_tests = std::getenv("MIRTO_LONG_TESTS");
  const bool soak = long_tests != nullptr && std::string(long_tests) == "1";
  const int total_lines = soak ? 2000 : 30;
  // One byte in 60 either way: a fault on most lines.
  constexpr int kOneIn = 60;
  const SoakBatch batches[] = {
      {"FC", 0xFC, {""}, 101},
      // Widths 1, 5, 4, 21, 40, 2 and 10 in turn: a read at the last line's width shows.
      {"1F", 0x1F, {"0,1,1,1", "0,1,1,3", "0,2,5,1", "0,2,30,2", "0,3,2,1", "0,4,1,1", "0,4,2,2"}, 102},
      {"11", 0x11, {"30"}, 103},
  };
  auto lines_of = [total_lines](std::size_t batch) {
    return total_lines / 3 + (static_cast<int>(batch) < total_lines % 3 ? 1 : 0);
  };

  struct Run {
    std::string in;
    std::optional<Bench> clean;
    std::optional<Bench> noisy;
    std::optional<DriverProcess> driver;
  };
  std::vector<Run> runs(std::size(batches));
  for (std::size_t b = 0; b < runs.size(); ++b) {
    for (int i = 0; i < lines_of(b); ++i) runs[b].in += batches[b].lines[i % batches[b].lines.size()] + "\r\n";
    runs[b].clean.emplace(std::vector<std::string>{}, 2, true);
    ASSERT_TRUE(runs[b].clean->sim->started());
    int rc = 0;
    const std::vector<std::string> out = runs[b].clean->Run(batches[b].code, runs[b].in, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(lines_of(b)));
    for (const std::string& line : out) ASSERT_EQ(line.rfind("0,", 0), 0u) << line;
  }
  // The noisy runs side by side, each with its own register.
  for (std::size_t b = 0; b < runs.size(); ++b) {
    const std::string fault = "random:" + std::to_string(kOneIn) + ":" + std::to_string(batches[b].seed);
    runs[b].noisy.emplace(std::vector<std::string>{"--fault", fault}, 2, true);
    ASSERT_TRUE(runs[b].noisy->sim->started());
    runs[b].noisy->dir.Write("in.dat", runs[b].in);
    runs[b].driver.emplace(runs[b].noisy->dir.path(), std::vector<std::string>{"1", batches[b].code},
                           runs[b].noisy->Options());
    ASSERT_TRUE(runs[b].driver->started());
  }

  int right = 0;
  int failed = 0;
  int check_blind = 0;
  for (std::size_t b = 0; b < runs.size(); ++b) {
    SCOPED_TRACE(batches[b].code);
    Run& run = runs[b];
    ASSERT_EQ(run.driver->ExitCode(milliseconds(lines_of(b) * 20000)), 0);
    const std::vector<std::string> truth = CrLfLines(run.clean->dir.Read("out.dat"));
    const std::vector<std::string> out = CrLfLines(run.noisy->dir.Read("out.dat"));
    ASSERT_EQ(out.size(), truth.size());
    const auto true_records =
        RecordsByLine(Records(run.clean->dir.Read("downlev.log")), batches[b].command, truth);
    const auto records = RecordsByLine(Records(run.noisy->dir.Read("downlev.log")), batches[b].command, out);
    ASSERT_TRUE(true_records.has_value());
    ASSERT_TRUE(records.has_value()) << "the log is out of step with out.dat";
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] == "1,") {
        ++failed;
        continue;
      }
      ASSERT_EQ(out[i].rfind("0,", 0), 0u) << "line " << i + 1 << ": " << out[i];
      if (WithoutClock(out[i]) == WithoutClock(truth[i])) {
        ++right;
        continue;
      }
      // Wrong: acceptable only when an answer block that the driver acknowledged after sending its
      // request (with the request's code: nothing else is taken as the answer) was not the
      // register's true answer, i.e. damage that the check byte let through.
      bool damage_passed = false;
      for (std::size_t k = 0; k < (*records)[i].size() && k < (*true_records)[i].size(); ++k) {
        const Record& got = (*records)[i][k];
        const Record& want = (*true_records)[i][k];
        damage_passed = damage_passed || (got.request_sent && got.accepted && want.accepted &&
                                          WithoutClock(got.command, *got.accepted) !=
                                              WithoutClock(want.command, *want.accepted));
      }
      if (damage_passed) {
        ++check_blind;
      } else {
        ADD_FAILURE() << "line " << i + 1 << " reported as success but wrong: " << out[i] << "\n   the register: "
                      << truth[i];
      }
    }
  }
  std::string reports;
  for (Run& run : runs) {
    run.noisy->sim->Stop();
    const std::string trace = run.noisy->Trace();
    const std::size_t at = trace.find("mirto-sim: random faults: ");
    if (at != std::string::npos) reports += trace.substr(at, trace.find('\n', at) - at) + "\n";
  }
  std::printf("soak: %d lines: %d right, %d failed (\"1,\"), %d wrong where the check byte could not see the "
              "damage\n%s",
              right + failed + check_blind, right, failed, check_blind, reports.c_str());
  RecordProperty("check_blind", check_blind);
  EXPECT_GT(right, 0);
}

}  // namespace
}  // namespace mirto::testing
