// `mirtoctl run` end to end against mirto-sim: many lines of both forms in order with flat memory,
// UTF-8 texts to the register and back, input that is refused without anything sent, two runs on
// one device at once, results flushed line by line, and stop signals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mirtoctl/support/ctl_process.h"
#include "support/file_bytes.h"
#include "support/driver_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

using namespace std::string_literals;
using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

constexpr char kDeviceType[] = "0,FC,00,1,0,1,0,7,0,Виртуальный регистратор";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start) + "<no LF>");
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// The exchanges in the bytes a register received, when they are whole and one after another:
// ENQ, the request block with a good check byte, ACK of the answer, the closing ENQ. Nothing when
// the bytes are anything else (two drivers' bytes mixed, say).
std::optional<std::size_t> WholeExchanges(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  std::size_t exchanges = 0;
  const auto take = [&](std::uint8_t expected) { return at < bytes.size() && bytes[at++] == expected; };
  while (at < bytes.size()) {
    if (!take(0x05) || !take(0x02) || at >= bytes.size()) return std::nullopt;
    const std::size_t count = bytes[at];
    if (at + count + 2 > bytes.size()) return std::nullopt;
    std::uint8_t check = 0;
    for (std::size_t i = 0; i <= count; ++i) check ^= bytes[at + i];
    at += count + 1;
    if (!take(check) || !take(0x06) || !take(0x05)) return std::nullopt;
    ++exchanges;
  }
  return exchanges;
}

class Run : public ::testing::Test {
 protected:
  CtlRun RunLines(const std::string& device, const std::string& input, std::vector<std::string> options = {}) {
    dir_.Write("input", input);
    std::vector<std::string> args = {"-d", device, "-s", "6"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("run");
    return RunCtl(dir_.path(), args, Env(dir_.path()), dir_ / "input", std::chrono::seconds(900));
  }

  TempDir dir_;
};

// One line of the long run, and what its result must be.
struct MixedLine {
  std::string text;
  std::string code;  // of the result; "" for null
  int result;        // 0 answered, 2 refused
  int field = 0;     // of a refusal
};

// Every line costs at least the protocol's 50 ms pause before its ACK, so a real exchange stands
// on every 100th line (10,000 of them would take nine minutes); MIRTO_LONG_TESTS=1 makes it every
// second line. The others are refused by the input rules, each kind in both forms.
int ExchangeEvery() {
  const char* long_tests = std::getenv("MIRTO_LONG_TESTS");
  return long_tests != nullptr && std::string(long_tests) == "1" ? 2 : 100;
}

MixedLine Mixed(int i) {
  if (i % 1000 == 501) return {std::string(1 << 20, '7'), "", 2, 0};  // a 1 MiB line
  if (i % ExchangeEvery() == 0) {
    switch ((i / ExchangeEvery()) % 4) {
      case 0: return {"FC", "FC", 0};
      case 1: return {R"({"code": "FC"})", "FC", 0};
      case 2: return {"11,30", "11", 0};
      default: return {R"({"code": "11", "fields": [30]})", "11", 0};
    }
  }
  switch (i % 6) {
    case 0: return {"11,0x10", "11", 2, 1};
    case 1: return {R"({"code": "01", "fields": [1, "12 "]})", "01", 2, 2};
    case 2: return {"07,1", "07", 2, 0};
    case 3: return {R"({"code": "12", "fields": [1, 2, "a", 4]})", "12", 2, 4};
    case 4: return {R"({"code": "11", "fields": [30)", "", 2, 0};
    default: return {"12,1,2," + std::string(21, 'x'), "12", 2, 3};
  }
}

TEST_F(Run, TenThousandMixedLinesComeBackInOrderWithFlatMemory) {
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  const auto input_of = [](int lines) {
    std::string input;
    for (int i = 0; i < lines; ++i) input += Mixed(i).text + (i % 2 == 0 ? "\n" : "\r\n");
    return input;
  };
  const auto check = [](const CtlRun& r, int lines) {
    EXPECT_EQ(r.exit_code, 2) << r.err.substr(0, 500);
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i) {
      const MixedLine expected = Mixed(i);
      const json result = json::parse(out[static_cast<std::size_t>(i)], nullptr, false);
      ASSERT_TRUE(result.is_object()) << out[static_cast<std::size_t>(i)];
      ASSERT_EQ(result["line"], i + 1);
      ASSERT_EQ(result["result"], expected.result) << out[static_cast<std::size_t>(i)];
      if (expected.code.empty()) {
        ASSERT_TRUE(result["code"].is_null()) << out[static_cast<std::size_t>(i)];
      } else {
        ASSERT_EQ(result["code"], expected.code) << out[static_cast<std::size_t>(i)];
      }
      if (expected.result == 0) {
        ASSERT_EQ(result["ok"], true) << out[static_cast<std::size_t>(i)];
        ASSERT_EQ(result["fields"].size(), expected.code == "FC" ? 7u : 30u);
      } else {
        ASSERT_EQ(result.value("field", 0), expected.field) << out[static_cast<std::size_t>(i)];
      }
    }
  };

  const CtlRun few = RunLines(sim.device(), input_of(10) + std::string(1 << 20, 'y') + "\n", {"--json"});
  const CtlRun many = RunLines(sim.device(), input_of(10000), {"--json"});  // 10 of them 1 MiB long
  {
    SCOPED_TRACE("10 lines and one of 1 MiB");
    EXPECT_EQ(Lines(few.out).size(), 11u);
  }
  {
    SCOPED_TRACE("10,000 lines");
    check(many, 10000);
  }
  // 10 MiB of input went through; had any of it been kept, the peak would show it. The margin is
  // wide: the measure is the kernel's peak resident set of the whole process. Under
  // AddressSanitizer freed memory stays in its quarantine, so the peak says nothing there.
  RecordProperty("peak_rss_kb_10_lines", std::to_string(few.max_rss_kb));
  RecordProperty("peak_rss_kb_10000_lines", std::to_string(many.max_rss_kb));
  if (kUnderAddressSanitizer) GTEST_SKIP() << "peak memory is not measured under AddressSanitizer";
  EXPECT_GT(few.max_rss_kb, 0);
  EXPECT_LT(many.max_rss_kb, 2 * few.max_rss_kb) << "10 lines: " << few.max_rss_kb
                                                 << " KiB, 10,000 lines: " << many.max_rss_kb << " KiB";
}

TEST_F(Run, TextResultsAreTheLinesOfOutDatInInputOrder) {
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  const CtlRun r = RunLines(sim.device(), "FC\n1e,0,2,5,1,4711\n{\"code\":\"1f\",\"fields\":[0,2,5,1]}\n07\n1F,0,2,5,1");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{kDeviceType, "0,1E,00", "0,1F,00,4711", "2,", "0,1F,00,4711"}));
  EXPECT_EQ(r.err, "mirtoctl: line 4: command 07: unknown command code 0x07\n");
}

TEST_F(Run, CyrillicTextsGoToTheRegisterAndComeBackUnchanged) {
  SimProcess sim({"--speed", "6", "-v"}, dir_ / "trace");
  ASSERT_TRUE(sim.started());
  const std::string text = "Съешь же ещё булок";  // 18 characters of a 21-byte field
  const CtlRun r = RunLines(sim.device(), "1e,0,2,3,2," + text + "\n{\"code\": \"1F\", \"fields\": [0, 2, 3, 2]}\n" +
                                              "{\"code\": \"1E\", \"fields\": [0, 2, 4, 2, \"Ёлка, №7\"]}\n1f,0,2,4,2\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> out = Lines(r.out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "0,1E,00");
  EXPECT_EQ(out[1], "0,1F,00," + text);
  EXPECT_EQ(out[3], "0,1F,00,Ёлка/, №7");  // a comma in an answer text is escaped, as in out.dat

  // The same through one command, in code page 866 both ways.
  const std::string cp866 = "\x8F\xE0\xA8\xA2\xA5\xE2";  // Привет
  CtlRun one = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "--encoding", "cp866", "1e", "0", "2", "5", "2", cp866},
                      Env(dir_.path()));
  EXPECT_EQ(one.exit_code, 0) << one.err;
  one = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "--encoding", "cp866", "1f", "0", "2", "5", "2"},
               Env(dir_.path()));
  EXPECT_EQ(one.out, "0,1F,00," + cp866 + "\n");
  one = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "--json", "1f", "0", "2", "5", "2"}, Env(dir_.path()));
  EXPECT_EQ(json::parse(one.out)["fields"], json::parse(R"(["Привет"])"));

  // A character the register's code page lacks: refused, nothing sent.
  const std::size_t received = ReceivedBytes(ReadWhole(dir_ / "trace")).size();
  one = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "1e", "0", "2", "6", "2", "Цена 5 €"}, Env(dir_.path()));
  EXPECT_EQ(one.exit_code, 2);
  EXPECT_EQ(one.out, "2,\n");
  EXPECT_NE(one.err.find("command 1E: field 5: U+20AC"), std::string::npos) << one.err;
  PauseFor(std::chrono::milliseconds(100));
  EXPECT_EQ(ReceivedBytes(ReadWhole(dir_ / "trace")).size(), received);
}

struct BadInput {
  const char* name;
  std::string line;
  std::string says;  // in the message, after "line 1: "
};

TEST_F(Run, BadInputIsRefusedWithoutSendingAnything) {
  SimProcess sim({"--speed", "6", "-v"}, dir_ / "trace");
  ASSERT_TRUE(sim.started());
  const std::vector<BadInput> cases = {
      {"a blank after a number", "11,12 ", "command 11: field 1: \"12 \" is not a number"},
      {"a hexadecimal number", "11,0x10", "command 11: field 1: \"0x10\" is not a number"},
      {"an exponent without digits", "11,1e", "command 11: field 1: \"1e\" is not a number"},
      {"a number too wide for its field", "01,1,256", "command 01: field 2: \"256\" does not fit in 1 byte"},
      {"a text longer than its field", "12,1,2," + std::string(21, 'x'), "command 12: field 3:"},
      {"an unknown command code", "07,1", "command 07: unknown command code 0x07"},
      {"too many fields", "FC,1", "command FC: field 1: too many fields"},
      {"too many fields, JSON", R"({"code": "11", "fields": [1, 2]})", "command 11: field 2: too many fields"},
      {"too few fields", "01,30", "command 01: field 2: too few fields: command 0x01 takes 2, the line has 1"},
      {"no fields for a command that takes one", "11", "command 11: field 1: too few fields"},
      {"too few fields, JSON", R"({"code": "11", "fields": []})", "command 11: field 1: too few fields"},
      {"a key twice, JSON", R"({"code":"11","fields":[30],"fields":[]})", "the key \"fields\" is given twice"},
      {"a text the register keeps as other letters", "12,30,1,╬═°", "command 12: field 3: \"╬\" would come back from the register as \"О\""},
      {"a number in JSON that is not", R"({"code": "11", "fields": ["1.5.1"]})", "command 11: field 1:"},
      {"a 1 MB line", "11," + std::string(1000000, '1'), "longer than 65536 bytes (1000003)"},
      {"a NUL byte", "12,1,2,a\0b"s, "command 12: field 3: a NUL byte"},
      {"invalid UTF-8", "12,1,2,\xC3\x28", "command 12: field 3: not UTF-8"},
      {"malformed JSON", R"({"code": "11", "fields": [30)", "not valid JSON"},
      {"JSON that is no object", R"(["11", 30])", "one object"},
      {"no command code", "", "no command code"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t received = ReceivedBytes(ReadWhole(dir_ / "trace")).size();
    const CtlRun r = RunLines(sim.device(), c.line + "\n");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "2,\n");
    EXPECT_EQ(r.err.rfind("mirtoctl: line 1: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(ReceivedBytes(ReadWhole(dir_ / "trace")).size(), received) << "something was sent";
  }
  // The same lines with --lenient are the batch run's: sent, as in.dat would send them.
  const CtlRun lenient = RunLines(sim.device(), "11,0x10\n01,1,256\n", {"--lenient"});
  EXPECT_EQ(lenient.exit_code, 0) << lenient.err;
  EXPECT_EQ(Lines(lenient.out).size(), 2u);
}

TEST_F(Run, TwoRunsOnOneDeviceBothCompleteWithWholeExchanges) {
  SimProcess sim({"--speed", "6", "-v"}, dir_ / "trace");
  ASSERT_TRUE(sim.started());
  constexpr int kLines = 25;
  std::string fc, status;
  for (int i = 0; i < kLines; ++i) fc += "FC\n", status += i % 2 ? "11,30\n" : "{\"code\":\"11\",\"fields\":[30]}\n";
  dir_.Write("fc", fc);
  dir_.Write("status", status);
  CtlProcess first(dir_.path(), {"-d", sim.device(), "-s", "6", "run"}, Env(dir_.path()), dir_ / "fc");
  CtlProcess second(dir_.path(), {"-d", sim.device(), "-s", "6", "run"}, Env(dir_.path()), dir_ / "status");
  const std::optional<CtlRun> a = first.Wait(std::chrono::seconds(60));
  const std::optional<CtlRun> b = second.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->exit_code, 0) << a->err;
  EXPECT_EQ(b->exit_code, 0) << b->err;
  const std::vector<std::string> a_lines = Lines(a->out);
  const std::vector<std::string> b_lines = Lines(b->out);
  ASSERT_EQ(a_lines.size(), static_cast<std::size_t>(kLines));
  ASSERT_EQ(b_lines.size(), static_cast<std::size_t>(kLines));
  for (const std::string& line : a_lines) EXPECT_EQ(line, kDeviceType);
  for (const std::string& line : b_lines) EXPECT_EQ(line.rfind("0,11,00,", 0), 0u) << line;
  PauseFor(std::chrono::milliseconds(100));
  EXPECT_EQ(WholeExchanges(ReceivedBytes(ReadWhole(dir_ / "trace"))), std::optional<std::size_t>(2 * kLines));
}

TEST_F(Run, EachResultIsOutBeforeTheNextLineIsRead) {
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  CtlProcess ctl(dir_.path(), {"-d", sim.device(), "-s", "6", "run"}, Env(dir_.path()), {}, true);
  ASSERT_TRUE(ctl.started());
  ASSERT_TRUE(ctl.WriteInput("FC\n"));
  EXPECT_EQ(ctl.ReadLine(std::chrono::seconds(10)), std::optional<std::string>(kDeviceType));
  ASSERT_TRUE(ctl.WriteInput("{\"code\": \"FC\"}\r\n"));
  EXPECT_EQ(ctl.ReadLine(std::chrono::seconds(10)), std::optional<std::string>(kDeviceType));
  ASSERT_TRUE(ctl.WriteInput("F"));  // half a line waits for the rest
  EXPECT_EQ(ctl.ReadLine(std::chrono::milliseconds(300)), std::nullopt);
  ASSERT_TRUE(ctl.WriteInput("C"));
  ctl.CloseInput();  // the last line needs no line end
  EXPECT_EQ(ctl.ReadLine(std::chrono::seconds(10)), std::optional<std::string>(kDeviceType));
  const std::optional<CtlRun> r = ctl.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->err;
}

TEST_F(Run, AResultThatCannotBeWrittenStopsTheRun) {
  SimProcess sim({"--speed", "6", "-v"}, dir_ / "trace");
  ASSERT_TRUE(sim.started());
  dir_.Write("input", "FC\nFC\nFC\n");
  CtlEnv env = Env(dir_.path());
  env.stdout_path = "/dev/full";
  const CtlRun r = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "run"}, env, dir_ / "input");
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_NE(r.err.find("standard output: No space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 1: command FC: sent; its result could not be written to standard output: " +
                       std::string(kDeviceType)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("line 1: its result could not be written; no later line was run"), std::string::npos) << r.err;
  PauseFor(std::chrono::milliseconds(100));
  EXPECT_EQ(WholeExchanges(ReceivedBytes(ReadWhole(dir_ / "trace"))), std::optional<std::size_t>(1));
}

TEST_F(Run, AReaderThatGoesAwayCostsNoResult) {
  SimProcess sim({"--speed", "6", "-v"}, dir_ / "trace");
  ASSERT_TRUE(sim.started());
  CtlProcess ctl(dir_.path(), {"-d", sim.device(), "-s", "6", "run"}, Env(dir_.path()), {}, true);
  ASSERT_TRUE(ctl.WriteInput("FC\n"));
  EXPECT_EQ(ctl.ReadLine(std::chrono::seconds(10)), std::optional<std::string>(kDeviceType));
  ctl.CloseOutput();  // as `| head -1`
  ASSERT_TRUE(ctl.WriteInput("FC\nFC\n"));
  ctl.CloseInput();
  const std::optional<CtlRun> r = ctl.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, 0) << "ended by signal " << r->signal;
  EXPECT_EQ(r->exit_code, 5) << r->err;
  EXPECT_NE(r->err.find("standard output: Broken pipe"), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("line 2: command FC: sent; its result could not be written to standard output: " +
                        std::string(kDeviceType)),
            std::string::npos)
      << r->err;
  EXPECT_NE(r->err.find("line 2: its result could not be written; no later line was run"), std::string::npos)
      << r->err;
  PauseFor(std::chrono::milliseconds(100));
  EXPECT_EQ(WholeExchanges(ReceivedBytes(ReadWhole(dir_ / "trace"))), std::optional<std::size_t>(2));
}

TEST_F(Run, AClosedStandardInputIsAnEmptyRun) {
  SimProcess sim({"--speed", "6"});
  ASSERT_TRUE(sim.started());
  CtlEnv env = Env(dir_.path());
  env.stdin_closed = true;
  const CtlRun r = RunCtl(dir_.path(), {"-d", sim.device(), "-s", "6", "run"}, env, {}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(Run, AStopEndsTheRunPromptlyAfterReleasingThePort) {
  SimProcess sim({"--speed", "6", "--fault", "delay-answer:5000"});
  ASSERT_TRUE(sim.started());
  // Waiting for input: the stop ends it at once.
  {
    CtlProcess ctl(dir_.path(), {"-d", sim.device(), "-s", "6", "run"}, Env(dir_.path()), {}, true);
    PauseFor(std::chrono::milliseconds(200));
    ctl.Signal(SIGINT);
    const std::optional<CtlRun> r = ctl.Wait(std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->signal, SIGINT);
  }
  // In the middle of an exchange that the register took (it answers 5 s after its ACK): the
  // exchange finishes, its answer is acknowledged and its result line written, then the end.
  CtlProcess ctl(dir_.path(), {"-d", sim.device(), "-s", "6", "--json", "run"}, Env(dir_.path()), {}, true);
  ASSERT_TRUE(ctl.WriteInput("FC\nFC\n"));
  PauseFor(std::chrono::milliseconds(500));
  const auto sent = std::chrono::steady_clock::now();
  ctl.Signal(SIGTERM);
  const std::optional<CtlRun> r = ctl.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value()) << "the stop did not end the exchange";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8));
  EXPECT_EQ(r->signal, SIGTERM);
  const std::vector<std::string> out = Lines(r->out);
  ASSERT_EQ(out.size(), 1u) << r->out;  // the second line is not run
  EXPECT_EQ(json::parse(out[0])["ok"], true) << out[0];
  EXPECT_EQ(json::parse(out[0])["outcome"], "answered") << out[0];
  // A stop before the register has the request: nothing sent, result 1, "cancelled".
  {
    SimProcess silent({"--speed", "6", "--fault", "silent"});
    CtlProcess quiet(dir_.path(), {"-d", silent.device(), "-s", "6", "--json", "run"}, Env(dir_.path()), {}, true);
    ASSERT_TRUE(quiet.WriteInput("FC\n"));
    PauseFor(std::chrono::milliseconds(300));
    const auto stopped = std::chrono::steady_clock::now();
    quiet.Signal(SIGTERM);
    const std::optional<CtlRun> q = quiet.Wait(std::chrono::seconds(5));
    ASSERT_TRUE(q.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    const std::vector<std::string> lines = Lines(q->out);
    ASSERT_EQ(lines.size(), 1u) << q->out;
    EXPECT_EQ(json::parse(lines[0])["reason"], "cancelled");
    EXPECT_EQ(json::parse(lines[0])["outcome"], "not sent");
  }
  // The port is free again: a new run gets through at once.
  SimProcess fresh({"--speed", "6"});
  const CtlRun after = RunCtl(dir_.path(), {"-d", fresh.device(), "-s", "6", "FC"}, Env(dir_.path()));
  EXPECT_EQ(after.exit_code, 0);
}

}  // namespace
}  // namespace mirto::testing
