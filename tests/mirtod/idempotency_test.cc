// The idempotency rule: what a repeat of a journaled key is answered, for each state its entry
// can be in, and how each door shows the refusals it gives.
#include "idempotency.h"

#include <gtest/gtest.h>

#include "mqtt_message.h"

namespace mirto::daemon {
namespace {

// The id 7 and key "k" set here are the ones the expected answers below repeat, so they have to
// change together.
Entry Journaled(std::string state, std::string result, bool recorded = true) {
  Entry entry;
  entry.id = 7;
  entry.key = "k";
  entry.device = "a";
  entry.code = 0x11;
  entry.state = std::move(state);
  entry.result = std::move(result);
  entry.recorded = recorded;
  return entry;
}

TEST(IdempotencyTest, ARepeatGetsWhatItsKeyCameTo) {
  // Stored with "replay":false, as the first caller got it; a repeat must come back with true in
  // the same place.
  const std::string answered = R"({"code":"11","result":0,"ok":true,"key":"k","id":7,"replay":false})";
  // An expired command is journaled as completed too, so only the stored result tells it from one
  // that ran.
  const std::string expired = R"({"error":"expired, not sent","detail":"the deadline passed","status":410})";
  // When the command differs, the answer is kKeyInUse whatever the state, and `about` stays empty,
  // so nothing of the other command's entry shows there. For the same command, "sending" and
  // "unknown" both give kMayHaveExecuted. A completed entry whose result cannot be parsed, or
  // lacks "result", is reported as damage and not passed on as an answer.
  const struct {
    const char* what;
    Entry entry;
    // Whether the repeat carries the same command as the entry; passed to RepeatOutcome as its
    // last argument.
    bool same;
    std::optional<Fault> fault;          // nothing: the stored answer
    // An ordered_json compares its members in order, so the rows fix the order as well as the
    // values. The empty rows use object() because {} would make a null.
    nlohmann::ordered_json expected;     // the answer, or the refusal's `about`
  } cases[] = {
      {"completed: its result, a replay", Journaled("completed", answered), true, std::nullopt,
       {{"code", "11"}, {"result", 0}, {"ok", true}, {"key", "k"}, {"id", 7}, {"replay", true}}},
      {"completed, only in memory", Journaled("completed", answered, false), true, std::nullopt,
       {{"code", "11"}, {"result", 0}, {"ok", true}, {"key", "k"}, {"id", 7}, {"replay", true}, {"recorded", false}}},
      {"another command", Journaled("completed", answered), false, Fault::kKeyInUse, nlohmann::ordered_json::object()},
      {"another command, left sending", Journaled("sending", ""), false, Fault::kKeyInUse,
       nlohmann::ordered_json::object()},
      {"left sending by a crash", Journaled("sending", ""), true, Fault::kMayHaveExecuted,
       {{"key", "k"}, {"id", 7}, {"state", "sending"}}},
      {"failed after the register took it", Journaled("unknown", R"({"reason":"no answer"})"), true,
       Fault::kMayHaveExecuted, {{"key", "k"}, {"id", 7}, {"state", "unknown"}}},
      {"a result that is no JSON", Journaled("completed", "{\"res"), true, Fault::kJournalDamaged,
       {{"key", "k"}, {"id", 7}}},
      {"a result without a result", Journaled("completed", R"({"ok":true})"), true, Fault::kJournalDamaged,
       {{"key", "k"}, {"id", 7}}},
      {"journaled unsent, its deadline passed", Journaled("completed", expired), true, Fault::kExpired,
       {{"status", 410}, {"key", "k"}, {"id", 7}, {"replay", true}}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RepeatOutcome(c.entry, "k", c.same);
    if (!c.fault) {
      ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(outcome)) << c.what;
      EXPECT_EQ(std::get<nlohmann::ordered_json>(outcome), c.expected) << c.what;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Refused>(outcome)) << c.what;
    const Refused& refused = std::get<Refused>(outcome);
    EXPECT_EQ(refused.fault, *c.fault) << c.what;
    EXPECT_EQ(refused.about, c.expected) << c.what;
    EXPECT_FALSE(refused.detail.empty()) << c.what;
  }
  const Outcome unknown = RepeatOutcome(Journaled("unknown", R"({"reason":"no answer"})"), "k", true);
  // The reason stored with the entry reaches the client in parentheses within the detail.
  EXPECT_NE(std::get<Refused>(unknown).detail.find("(no answer)"), std::string::npos);
  const Outcome late = RepeatOutcome(Journaled("completed", expired), "k", true);
  // For an expired command the stored detail is handed on word for word.
  EXPECT_EQ(std::get<Refused>(late).detail, "the deadline passed");
}

// What a client reads of a refusal, over HTTP (status and body) and in an MQTT result payload.
TEST(IdempotencyTest, EachDoorShowsARefusalTheSameWay) {
  const Refused refused{Fault::kMayHaveExecuted, "d", std::nullopt, 0, {{"key", "k"}, {"id", 7}, {"state", "sending"}}};
  EXPECT_EQ(FaultStatus(refused.fault), 409);
  // Comparing the dumped text pins the order of members: error, detail, then those of `about`.
  EXPECT_EQ(RefusalJson(refused).dump(),
            R"({"error":"unknown: may have been executed","detail":"d","key":"k","id":7,"state":"sending"})");
  // An MQTT payload has no status line, so the HTTP status goes in as the last member. The key is
  // in `about` already and must not appear a second time.
  EXPECT_EQ(ResultPayload(refused, "k"),
            R"({"error":"unknown: may have been executed","detail":"d","key":"k","id":7,"state":"sending","status":409})");
  // A refusal of the input is the refusal object first, then the words both doors add.
  const Refused field{Fault::kBadRequest, "command 11: field 1: x", apps::InputRefusal{0x11, "field 1: x", 1}};
  const nlohmann::ordered_json input = RefusalJson(field);
  EXPECT_EQ(input["result"], 2);
  EXPECT_EQ(input["field"], 1);
  std::vector<std::string> keys;
  for (const auto& [name, value] : input.items()) keys.push_back(name);
  // Has to stop the test when it fails: with fewer than two names, keys.size() - 2 would wrap
  // around, being unsigned, and index far outside the vector.
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys.front(), "code");
  EXPECT_EQ(keys[keys.size() - 2], "error");
  EXPECT_EQ(keys.back(), "detail");
  EXPECT_EQ(input["detail"], "command 11: field 1: x");
  // An empty key is shown as null, not as "". The 3 held in the refusal does not appear in the
  // payload.
  EXPECT_EQ(ResultPayload(Refused{Fault::kQueueFull, "q", std::nullopt, 3}, ""),
            R"({"error":"queue full","detail":"q","key":null,"status":503})");
}

}  // namespace
}  // namespace mirto::daemon
