// What the service shows of a request (the password hidden) and what readiness says of devices.
#include "masking.h"
#include "line_digest.h"
#include "readiness.h"

#include <gtest/gtest.h>

namespace mirto::daemon {
namespace {

TEST(MaskingTest, HidesTheFirstFieldOfALine) {
  struct Case {
    const char* line;
    const char* shown;
  };
  const Case cases[] = {
      {"", ""},
      {"30", "***"},
      {"30,1,text", "***,1,text"},
      {"3/,0,1", "***,1"},          // an escaped comma stays in the first field
      {"//,x", "***,x"},            // an escaped slash does not escape the comma after it
      {",1", "***,1"},
      {"30,", "***"},               // an empty last field reads as none
      {"30,,2", "***,,2"},
  };
  for (const Case& c : cases) EXPECT_EQ(HiddenLine(c.line), c.shown) << c.line;
}

TEST(MaskingTest, HidesTheValueARefusalOfTheFirstFieldQuotes) {
  EXPECT_EQ(HiddenRefusal(InputError{"field 1: \"86420x\" is not a number", 1}), "field 1: \"***\" is not a number");
  EXPECT_EQ(HiddenRefusal(InputError{"field 2: \"0x10\" is not a number", 2}), "field 2: \"0x10\" is not a number");
  EXPECT_EQ(HiddenRefusal(InputError{"field 1: a line break is not allowed", 1}),
            "field 1: a line break is not allowed");
}

TEST(MaskingTest, HidesTheFieldBytesAndTheCheckByteOfARequestBlock) {
  // 0x11 with 86420 (94 51 01 00), as the log decoder gives it: the data line, then the block.
  std::vector<LogEntry> entries(3);
  entries[0].kind = LogEntry::Kind::Event;
  entries[0].text = "\xD0\x9F: 148, 81, 1, 0";  // the log's own words, then the data bytes
  entries[0].record = 1;
  entries[1].kind = LogEntry::Kind::RequestBlock;
  entries[1].bytes = {0x02, 0x05, 0x11, 0x94, 0x51, 0x01, 0x00, 0xC0};
  entries[1].code = 0x11;
  entries[1].record = 1;
  entries[2].kind = LogEntry::Kind::AnswerBlock;
  entries[2].direction = LogEntry::Direction::FromRegister;
  entries[2].bytes = {0x02, 0x03, 0x11, 0x00, 0x1E, 0x0C};
  entries[2].code = 0x11;
  entries[2].record = 1;
  const nlohmann::ordered_json trace = HiddenTrace(entries);
  ASSERT_EQ(trace.size(), 3U);
  EXPECT_EQ(trace[0]["text"], "\xD0\x9F: ***");
  EXPECT_EQ(trace[1]["bytes"], "02 05 11 *** ***");
  EXPECT_EQ(trace[2]["bytes"], "02 03 11 00 1E 0C");  // an answer is shown whole

  // 0x01 (4, 1): the second field's byte stays.
  std::vector<LogEntry> two(2);
  two[0].kind = LogEntry::Kind::Event;
  two[0].text = "x: 148, 81, 1, 0, 3";
  two[1].kind = LogEntry::Kind::RequestBlock;
  two[1].bytes = {0x02, 0x06, 0x01, 0x94, 0x51, 0x01, 0x00, 0x03, 0xC0};
  two[1].code = 0x01;
  const nlohmann::ordered_json shown = HiddenTrace(two);
  EXPECT_EQ(shown[0]["text"], "x: ***, 3");
  EXPECT_EQ(shown[1]["bytes"], "02 06 01 *** 03 ***");
}

TEST(MaskingTest, TheDigestIsKeyedAndSeesTheWholeLine) {
  const LineDigester k("k");
  EXPECT_EQ(k.Of("30,1").size(), 64U);
  EXPECT_EQ(k.Of("30,1"), LineDigester("k").Of("30,1"));
  EXPECT_NE(k.Of("30,1"), k.Of("31,1"));
  EXPECT_NE(k.Of("30,1"), LineDigester("j").Of("30,1"));
  EXPECT_EQ(LineDigester("").Of("").size(), 64U);
}

// Journals on disk hold these digests: a keyed context used again must give HMAC-SHA-256 exactly,
// line after line (RFC 4231, test case 2; the empty key's from `openssl dgst -sha256 -hmac ""`).
TEST(MaskingTest, TheKeptDigesterGivesHmacSha256LineAfterLine) {
  const LineDigester jefe("Jefe");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(jefe.Of("what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
  EXPECT_EQ(LineDigester("").Of(""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ReadinessTest, SaysWhichDevicesAreDown) {
  EXPECT_EQ(DevicesCheck({}).detail, "no device is configured");
  EXPECT_TRUE(DevicesCheck({}).ok);
  const ReadinessCheck some = DevicesCheck(
      {{"till", "idle", true}, {"office", "lost", false}, {"back", "not found", false}, {"side", "lost", false}});
  EXPECT_FALSE(some.ok);
  EXPECT_EQ(some.detail, "1 of 4 devices up; lost: office, side; not found: back");

  const ReadinessAnswer fine = Readiness({DevicesCheck({{"till", "busy", true}})}, {{"till", "busy", true}});
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body["status"], "ready");
  const ReadinessAnswer journal = Readiness({DevicesCheck({}), ReadinessCheck{"journal", false, "read-only"}}, {});
  EXPECT_EQ(journal.status, 503);
  EXPECT_EQ(journal.body["checks"][1]["name"], "journal");
}

}  // namespace
}  // namespace mirto::daemon
