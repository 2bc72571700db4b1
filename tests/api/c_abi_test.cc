// The C ABI: arguments checked before anything is sent, nothing written past the answer buffer,
// every result a value with a text; a good exchange writes the same line as out.dat.
#include "mirto/mirto.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/c_handle.h"
#include "api/exchange_scripts.h"
#include "support/temp_dir.h"

namespace mirto {
namespace {

using testing::Block;
using testing::Bytes;
using testing::Exchanged;
using testing::Expect;
using testing::kAck;
using testing::kEnq;
using testing::kNak;
using testing::Reply;
using testing::Rig;

// Neither a terminating zero nor ASCII text equals this byte, so a stray write of either shows.
constexpr unsigned char kCanary = 0xAA;

// A C handle over a scripted port.
struct Handle {
  // Strictness is set before the device is moved into the handle, so it travels with it. The rig
  // stays behind to record, through its port, what the handle opens and sends.
  explicit Handle(testing::Script script, bool strict = false) : rig(std::move(script)) {
    rig.device->SetLenient(!strict);
    dev = new mirto_device(std::move(*rig.device));
  }
  // The destructor body runs before the members are destroyed, so the handle is closed while the
  // rig is still alive.
  ~Handle() { mirto_close(dev); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Rig rig;
  mirto_device* dev;
};

TEST(CAbiTest, OpenChecksItsArguments) {
  // Starts as its own address, a value that is not NULL, so a mirto_open that left it alone would
  // fail the check below.
  mirto_device* dev = reinterpret_cast<mirto_device*>(&dev);  // must become NULL on failure
  EXPECT_EQ(mirto_open(nullptr, 1, &dev), MIRTO_EINVAL);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(mirto_open("", 1, &dev), MIRTO_EINVAL);
  EXPECT_EQ(mirto_open("/dev/ttyS0", -1, &dev), MIRTO_ESPEED);
  // Speed codes run from 0 to 6, so -1 and 7 are the nearest values outside the range.
  EXPECT_EQ(mirto_open("/dev/ttyS0", 7, &dev), MIRTO_ESPEED);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(mirto_open("/dev/ttyS0", 1, nullptr), MIRTO_EINVAL);
  // The line is not opened yet: any path makes a handle.
  ASSERT_EQ(mirto_open("/nonexistent/tty", 6, &dev), 0);
  ASSERT_NE(dev, nullptr);
  long value = -1;
  EXPECT_EQ(mirto_get_option(dev, MIRTO_OPT_SPEED_CODE, &value), 0);
  EXPECT_EQ(value, 6);
  EXPECT_EQ(mirto_get_option(dev, MIRTO_OPT_STRICT, &value), 0);
  EXPECT_EQ(value, 0);
  mirto_close(dev);
  mirto_close(nullptr);
}

// One refused call: the arguments for mirto_execute, whether the handle is strict, and the
// negative result expected.
struct BadCall {
  const char* name;
  bool null_dev;
  int code;
  std::string line;  // "\x01" stands for NULL
  bool null_answer;
  std::size_t answer_size;
  bool strict;
  int result;
};

class CAbiBadInputTest : public ::testing::TestWithParam<BadCall> {};

TEST_P(CAbiBadInputTest, ANegativeResultNothingSentNothingWrittenPastTheBuffer) {
  const BadCall& c = GetParam();
  // First a command that is answered with a warning (the closing ENQ gets no reply), so that
  // what the handle says after the refused call is seen to be that call's own.
  Handle handle({Expect{{kEnq}}, Reply{{kNak}}, Expect{Block({0x01, 0xFC})}, Reply{{kAck}},
                 Reply{Block({0x02, 0xFC, 0x00})}, Expect{{kAck}}},
                c.strict);
  char before[MIRTO_ANSWER_MAX];
  ASSERT_EQ(mirto_execute(handle.dev, 0xFC, "", before, sizeof before), MIRTO_OK);
  ASSERT_EQ(mirto_last_outcome(handle.dev), MIRTO_ANSWERED);
  ASSERT_STRNE(mirto_last_warning(handle.dev), "");
  // Taken after the first command, so any opening or sending by the refused call shows as a change
  // in these counts.
  const int opens = handle.rig.port.opens();
  const std::size_t sent = handle.rig.port.sent().size();

  // The buffer is 64 bytes larger than the largest answer, so a write past the end lands in bytes
  // the test owns and can check.
  std::vector<unsigned char> buffer(MIRTO_ANSWER_MAX + 64, kCanary);
  char* answer = c.null_answer ? nullptr : reinterpret_cast<char*>(buffer.data());
  const char* line = c.line == "\x01" ? nullptr : c.line.c_str();
  const int rc = mirto_execute(c.null_dev ? nullptr : handle.dev, c.code, line, answer, c.answer_size);
  EXPECT_EQ(rc, c.result) << mirto_strerror(rc);
  EXPECT_LT(rc, 0);
  EXPECT_STRNE(mirto_strerror(rc), "unknown result");
  EXPECT_EQ(handle.rig.port.opens(), opens);
  EXPECT_EQ(handle.rig.port.sent().size(), sent);
  // Without a handle there is no outcome of this call to ask for, so these checks are left out for
  // that row.
  if (!c.null_dev) {
    EXPECT_EQ(mirto_last_outcome(handle.dev), MIRTO_NOT_SENT);
    EXPECT_STREQ(mirto_last_warning(handle.dev), "");
    EXPECT_STRNE(mirto_last_message(handle.dev), "");
  }
  // Checks from the size the call was told, not from the real size: with answer_size 1 only byte 0
  // may change, and with 0 no byte may.
  for (std::size_t i = c.answer_size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kCanary) << "byte " << i;
  if (!c.null_answer && c.answer_size > 0) {
    EXPECT_EQ(buffer[0], '\0');
  }
}

// Several rows sit right at a limit. "30,1," and 251 more characters make 256, one over the 255
// allowed, and BufferOneShort is one byte below MIRTO_ANSWER_MAX. NotUtf8 ends after two bytes of
// a three-byte sequence, while NotInCodePage has all three, the euro sign, which is valid UTF-8
// but has no place in the code page; hence the two different results.
INSTANTIATE_TEST_SUITE_P(
    Table, CAbiBadInputTest,
    ::testing::Values(
        BadCall{"NullHandle", true, 0xFC, "", false, MIRTO_ANSWER_MAX, false, MIRTO_EINVAL},
        BadCall{"NullLine", false, 0xFC, "\x01", false, MIRTO_ANSWER_MAX, false, MIRTO_EINVAL},
        BadCall{"NullAnswer", false, 0xFC, "", true, MIRTO_ANSWER_MAX, false, MIRTO_EINVAL},
        BadCall{"CodeBelowZero", false, -1, "", false, MIRTO_ANSWER_MAX, false, MIRTO_ECODE},
        BadCall{"Code256", false, 256, "", false, MIRTO_ANSWER_MAX, false, MIRTO_ECODE},
        BadCall{"TenKilobyteLine", false, 0x12, std::string(10240, 'x'), false, MIRTO_ANSWER_MAX, false, MIRTO_ELINE},
        BadCall{"LineOver255", false, 0x12, "30,1," + std::string(251, 'x'), false, MIRTO_ANSWER_MAX, false,
                MIRTO_ELINE},
        BadCall{"OneByteBuffer", false, 0xFC, "", false, 1, false, MIRTO_ESPACE},
        BadCall{"EmptyBuffer", false, 0xFC, "", false, 0, false, MIRTO_ESPACE},
        BadCall{"BufferOneShort", false, 0xFC, "", false, MIRTO_ANSWER_MAX - 1, false, MIRTO_ESPACE},
        BadCall{"NotUtf8", false, 0x12, "30,1,\xE2\x82", false, MIRTO_ANSWER_MAX, false, MIRTO_ELINE},
        BadCall{"NotInCodePage", false, 0x12, "30,1,\xE2\x82\xAC", false, MIRTO_ANSWER_MAX, false, MIRTO_ECHARSET},
        BadCall{"StrictUnreadable", false, 0x11, "12 ", false, MIRTO_ANSWER_MAX, true, MIRTO_EINPUT},
        BadCall{"StrictUnknownCode", false, 0x00, "", false, MIRTO_ANSWER_MAX, true, MIRTO_EINPUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CAbiTest, AGoodExchangeWritesTheAnswerLine) {
  // 0xFC: count 1, the code alone; the answer carries the device type and a name.
  const Bytes name = {'R', 'e', 'g', ',', ' ', 'N', 'o', ' ', '1', '2'};
  // The first byte counts those after it: the code, the 0x00 and six numbers make 8, and the 10
  // characters of the name bring it to 18.
  Bytes answer = {static_cast<std::uint8_t>(8 + name.size()), 0xFC, 0x00, 1, 2, 3, 4, 5, 6};
  answer.insert(answer.end(), name.begin(), name.end());
  Handle handle(Exchanged({0x01, 0xFC}, answer));
  char line[MIRTO_ANSWER_MAX];
  ASSERT_EQ(mirto_execute(handle.dev, 0xFC, "", line, sizeof line), MIRTO_OK) << mirto_last_message(handle.dev);
  // The comma inside the name comes out as "/,", which sets it apart from the commas between
  // fields.
  EXPECT_STREQ(line, "FC,00,1,2,3,4,5,6,Reg/, No 12");
  EXPECT_STREQ(mirto_last_message(handle.dev), "");
}

TEST(CAbiTest, AFailedExchangeSaysWhy) {
  // An empty script never replies, so the exchange fails at its first step, the ENQ.
  Handle handle({});
  ASSERT_EQ(mirto_set_option(handle.dev, MIRTO_OPT_TIMEOUT_TICKS, 0), 0);
  char line[MIRTO_ANSWER_MAX];
  EXPECT_EQ(mirto_execute(handle.dev, 0xFC, "", line, sizeof line), MIRTO_FAILED);
  EXPECT_STREQ(mirto_last_message(handle.dev), "no reply to ENQ");
  // `line` was not initialised, so an empty string here shows that a failed exchange writes the
  // buffer too.
  EXPECT_STREQ(line, "");
}

TEST(CAbiTest, TheLineLimitIsOver4096Bytes) {
  Handle handle({});
  char line[MIRTO_ANSWER_MAX];
  // 4096 bytes pass the C ABI's own limit; the library then finds them over 255 characters.
  EXPECT_EQ(mirto_execute(handle.dev, 0x12, std::string(4096, 'x').c_str(), line, sizeof line), MIRTO_ELINE);
  // Both calls return MIRTO_ELINE, so only the message tells which of the two limits refused the
  // line.
  EXPECT_STREQ(mirto_last_message(handle.dev), "the line is 4096 characters long, at most 255");
  EXPECT_EQ(mirto_execute(handle.dev, 0x12, std::string(4097, 'x').c_str(), line, sizeof line), MIRTO_ELINE);
  EXPECT_STREQ(mirto_last_message(handle.dev), "the line is longer than 4096 bytes");
  EXPECT_TRUE(handle.rig.port.sent().empty());
}

// Threads that share a handle take turns: every exchange whole, every thread its own message.
TEST(CAbiTest, ThreadsSharingAHandleTakeTurns) {
  // Eight bytes follow the count and none of them belongs to a name; the expected line below still
  // has a last field, 0, in its place.
  const Bytes answer = {8, 0xFC, 0x00, 1, 0, 1, 0, 7, 0};
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  // The script holds exactly 4 * 25 = 100 exchanges in a row, so two threads mixing their bytes
  // would break its order.
  Handle handle(testing::Repeat(kThreads * kEach, Exchanged({0x01, 0xFC}, answer)));
  // One string per thread, sized before any thread starts, so the threads need no lock here; the
  // main thread reads them only after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      char line[MIRTO_ANSWER_MAX];
      for (int i = 0; i < kEach; ++i) {
        long speed = 0;
        if (mirto_get_option(handle.dev, MIRTO_OPT_SPEED_CODE, &speed) != 0 || speed != 1) failures[t] += "option; ";
        const int result = mirto_execute(handle.dev, 0xFC, "", line, sizeof line);
        if (result != MIRTO_OK) failures[t] += std::to_string(result) + " " + mirto_last_message(handle.dev) + "; ";
        if (result == MIRTO_OK && std::string(line) != "FC,00,1,0,1,0,7,0,0") failures[t] += line;
        if (*mirto_last_message(handle.dev) != '\0' && result == MIRTO_OK) failures[t] += "a message after 0; ";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(handle.rig.port.faults().empty()) << handle.rig.port.faults().front();
}

TEST(CAbiTest, EachThreadReadsItsOwnMessage) {
  Handle handle({}, true);
  char line[MIRTO_ANSWER_MAX];
  ASSERT_EQ(mirto_execute(handle.dev, 0x11, "12 ", line, sizeof line), MIRTO_EINPUT);
  std::string other;
  // `other` is read before this thread makes any call, so it would show the main thread's message
  // if the threads shared one. The strict handle then refuses code 0x00, which must not replace
  // the message the main thread reads after the join.
  std::thread([&] {
    other = mirto_last_message(handle.dev);  // nothing called on this thread yet
    (void)mirto_execute(handle.dev, 0x00, "", line, sizeof line);
  }).join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(mirto_last_message(handle.dev), "field 1: \"12 \" is not a number");
}

// Result 3 names the cause the system gave, not only "did not take the line settings".
TEST(CAbiTest, APortThatCannotBeOpenedSaysWhy) {
  const testing::TempDir dir;
  const std::string loop = (dir.path() / "loop").string();
  // The two links point at each other, so following either never ends and the system gives up with
  // its "too many levels" error.
  ASSERT_EQ(symlink((dir.path() / "loop2").c_str(), loop.c_str()), 0);
  ASSERT_EQ(symlink(loop.c_str(), (dir.path() / "loop2").c_str()), 0);
  // With the leading slash this is PATH_MAX + 11 characters, over what the system takes as a path.
  const std::string too_long = "/" + std::string(PATH_MAX + 10, 'a');
  struct Case {
    std::string path;
    std::string says;
  };
  for (const Case& c : {Case{loop, "cannot open " + loop + ": Too many levels of symbolic links"},
                        Case{too_long, "cannot open " + too_long + ": File name too long"},
                        Case{(dir.path() / "none").string(), "port not present: " + (dir.path() / "none").string()},
                        Case{dir.path().string(), "not a terminal: " + dir.path().string()}}) {
    mirto_device* dev = nullptr;
    // Opening succeeds even for these paths, since the port is first opened by mirto_execute; that
    // is where the cause has to appear.
    ASSERT_EQ(mirto_open(c.path.c_str(), 1, &dev), 0);
    char line[MIRTO_ANSWER_MAX];
    EXPECT_EQ(mirto_execute(dev, 0xFC, "", line, sizeof line), MIRTO_NO_PORT);
    EXPECT_EQ(mirto_last_message(dev), c.says);
    mirto_close(dev);
  }
}

TEST(CAbiTest, OptionsAreChecked) {
  Handle handle({});
  mirto_device* dev = handle.dev;
  EXPECT_EQ(mirto_set_option(nullptr, MIRTO_OPT_TIMEOUT_TICKS, 1), MIRTO_EINVAL);
  // 256 and -1 are refused and 7 is taken. The refused values come first, so the 7 read back below
  // is the one from the accepted call.
  EXPECT_EQ(mirto_set_option(dev, MIRTO_OPT_TIMEOUT_TICKS, 256), MIRTO_EINVAL);
  EXPECT_EQ(mirto_set_option(dev, MIRTO_OPT_TIMEOUT_TICKS, -1), MIRTO_EINVAL);
  EXPECT_EQ(mirto_set_option(dev, MIRTO_OPT_TIMEOUT_TICKS, 7), 0);
  EXPECT_EQ(mirto_set_option(dev, MIRTO_OPT_STRICT, 2), MIRTO_EINVAL);
  EXPECT_EQ(mirto_set_option(dev, MIRTO_OPT_STRICT, 1), 0);
  EXPECT_EQ(mirto_set_option(dev, MIRTO_OPT_SPEED_CODE, 7), MIRTO_ESPEED);
  EXPECT_EQ(mirto_set_option(dev, MIRTO_OPT_SPEED_CODE, 2), 0);
  EXPECT_EQ(mirto_set_option(dev, MIRTO_OPT_LOCK_WAIT_MS, -5), MIRTO_EINVAL);
  // 99 is no option number; setting and reading it are both refused.
  EXPECT_EQ(mirto_set_option(dev, 99, 0), MIRTO_EINVAL);
  long value = 0;
  EXPECT_EQ(mirto_get_option(dev, 99, &value), MIRTO_EINVAL);
  EXPECT_EQ(mirto_get_option(dev, MIRTO_OPT_TIMEOUT_TICKS, nullptr), MIRTO_EINVAL);
  // Reads the accepted values back, to show that a result of 0 means the option was really stored.
  // The L suffix gives them the type of `value`.
  for (const auto& [option, expected] : {std::pair{MIRTO_OPT_TIMEOUT_TICKS, 7L}, std::pair{MIRTO_OPT_STRICT, 1L},
                                         std::pair{MIRTO_OPT_SPEED_CODE, 2L}}) {
    EXPECT_EQ(mirto_get_option(dev, option, &value), 0);
    EXPECT_EQ(value, expected) << "option " << option;
  }
  // The folder does not exist, so the log cannot be opened, and the message has to name the file.
  EXPECT_EQ(mirto_set_log(dev, "/nonexistent-folder-of-this-test/x.log"), MIRTO_ELOG);
  EXPECT_NE(std::string(mirto_last_message(dev)).find("x.log"), std::string::npos);
  EXPECT_EQ(mirto_set_log(dev, nullptr), 0);
  EXPECT_EQ(mirto_set_log(nullptr, ""), MIRTO_EINVAL);
  // Asking for a message without a handle gives an empty string, not NULL.
  EXPECT_STREQ(mirto_last_message(nullptr), "");
}

TEST(CAbiTest, EveryResultHasItsOwnText) {
  // A set keeps equal texts once, so if two of the 13 codes shared a text the size would be 12 and
  // the check would fail. A new result code has to be added to the list by hand.
  std::set<std::string> texts;
  const std::vector<int> codes = {MIRTO_OK,    MIRTO_FAILED, MIRTO_NO_PORT,  MIRTO_BAD_SPEED, MIRTO_EINVAL,
                                  MIRTO_ESPEED, MIRTO_ECODE, MIRTO_ELINE,    MIRTO_ECHARSET,  MIRTO_ESPACE,
                                  MIRTO_ENOMEM, MIRTO_EINPUT, MIRTO_ELOG};
  for (const int code : codes) texts.insert(mirto_strerror(code));
  EXPECT_EQ(texts.size(), codes.size());
  // No result has the value -100, so this shows the fallback text, the one the refused calls above
  // must not get.
  EXPECT_STREQ(mirto_strerror(-100), "unknown result");
  EXPECT_STREQ(mirto_version(), "2.4");
}

}  // namespace
}  // namespace mirto
