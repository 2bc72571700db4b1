// The command body parser: the two forms it takes, and one row per thing it refuses.
#include "command_body.h"

#include <gtest/gtest.h>

namespace mirto::daemon {
namespace {

// Each case asserts which alternative the variant holds before reading it, because std::get throws
// on the wrong one and would hide what the parser answered.
TEST(CommandBodyTest, TakesFieldsAndLineForms) {
  auto fields = ParseCommandBody(R"({"code": "11", "fields": [30, -5, "a,b"], "key": "k-1"})");
  // The streamed std::get<BodyError> is evaluated only when the assertion fails, which is when the
  // variant holds the error; on success it would throw.
  ASSERT_TRUE(std::holds_alternative<CommandBody>(fields)) << std::get<BodyError>(fields).message;
  const auto& f = std::get<CommandBody>(fields);
  // The code is text read as hexadecimal: "11" is 0x11, which is 17 in decimal.
  EXPECT_EQ(f.code, 0x11);
  EXPECT_FALSE(f.has_line);
  // Integers come out as their decimal text, so 30 and "30" give the same field. The comma in
  // "a,b" does not split it: three array items stay three fields.
  EXPECT_EQ(f.fields, (std::vector<std::string>{"30", "-5", "a,b"}));
  EXPECT_EQ(f.key, "k-1");
  EXPECT_FALSE(f.expires.has_value());

  auto line = ParseCommandBody(R"({"code": "fc", "line": "30,1"})");
  ASSERT_TRUE(std::holds_alternative<CommandBody>(line));
  // Lower-case digits count too: "fc" is 0xFC.
  EXPECT_EQ(std::get<CommandBody>(line).code, 0xFC);
  EXPECT_TRUE(std::get<CommandBody>(line).has_line);
  // The line form keeps the caller's text as it stands, and has_line tells it from the array form,
  // whose flag is false above.
  EXPECT_EQ(BodyLine(std::get<CommandBody>(line)), "30,1");

  auto bare = ParseCommandBody(R"({"code": "1"})");
  ASSERT_TRUE(std::holds_alternative<CommandBody>(bare));
  // One digit is enough, and a command with neither "fields" nor "line" is valid: its field list
  // is just empty.
  EXPECT_EQ(std::get<CommandBody>(bare).code, 0x01);
  EXPECT_TRUE(std::get<CommandBody>(bare).fields.empty());

  auto deadline = ParseCommandBody(R"({"code": "11", "key": "k", "expires": 1798675200})");
  ASSERT_TRUE(std::holds_alternative<CommandBody>(deadline));
  // Comparing an optional with a number also proves it is set, since an empty one never equals a
  // value.
  EXPECT_EQ(std::get<CommandBody>(deadline).expires, 1798675200);
}

TEST(CommandBodyTest, RefusesWhatItDoesNotUnderstand) {
  struct Case {
    const char* body;
    // A fragment searched for in the message, so the wording around it can change without breaking
    // a row.
    const char* words;
  };
  // Escapes in the raw strings reach the parser as JSON escapes: "a\nb" is valid JSON whose
  // decoded value holds a line end, so the refusal depends on the decoded text. A real NUL could
  // not be written here, as body is a C string and would end at it. Fields count from 1, so [1,
  // true] fails at field 2. The deadline 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds.
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"code\": \"11\"", "not valid JSON"},
      {"[]", "object"},
      {"{}", "\"code\" is missing"},
      {R"({"code": 17})", "hexadecimal digits"},
      {R"({"code": "111"})", "hexadecimal digits"},
      {R"({"code": "1g"})", "hexadecimal digits"},
      {R"({"code": ""})", "hexadecimal digits"},
      {R"({"code": "11", "fields": 30})", "array"},
      {R"({"code": "11", "fields": [1.5]})", "field 1: must be an integer or a string"},
      {R"({"code": "11", "fields": [1, true]})", "field 2"},
      {R"({"code": "11", "fields": [null]})", "field 1"},
      {R"({"code": "11", "fields": ["a\nb"]})", "line end"},
      {R"({"code": "11", "line": 30})", "\"line\" must be a string"},
      {R"({"code": "11", "line": "1\r"})", "line end"},
      {R"({"code": "11", "line": "1\u0000"})", "NUL"},
      {R"({"code": "11", "line": "1", "fields": []})", "not both"},
      {R"({"code": "11", "key": ""})", "empty"},
      {R"({"code": "11", "key": "a b"})", "printable"},
      {R"({"code": "11", "key": 5})", "\"key\" must be a string"},
      {R"({"code": "11", "extra": 1})", "unknown key \"extra\""},
      {R"({"code":"11","fields":[30],"fields":[]})", "the key \"fields\" is given twice"},
      {R"({"code":"11","key":"a","key":"b"})", "the key \"key\" is given twice"},
      // A deadline is Unix time in whole seconds, nothing a reader might take another way.
      {R"({"code": "11", "expires": "2026-12-20T19:00:00Z"})", "\"expires\" must be Unix time"},
      {R"({"code": "11", "expires": 1798675200.5})", "\"expires\" must be Unix time"},
      {R"({"code": "11", "expires": -1})", "\"expires\" must be Unix time"},
      {R"({"code": "11", "expires": 9223372036854775808})", "\"expires\" must be Unix time"},
      {R"({"code": "11", "expires": null})", "\"expires\" must be Unix time"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseCommandBody(c.body);
    ASSERT_TRUE(std::holds_alternative<BodyError>(parsed)) << c.body;
    EXPECT_NE(std::get<BodyError>(parsed).message.find(c.words), std::string::npos)
        << c.body << ": " << std::get<BodyError>(parsed).message;
  }
  // The refusal names the field at fault and the command, as the refusal object carries them.
  const auto field = ParseCommandBody(R"({"code": "12", "fields": [1, 2, true]})");
  ASSERT_TRUE(std::holds_alternative<BodyError>(field));
  // Two good fields come before true, so the one-based number is 3.
  EXPECT_EQ(std::get<BodyError>(field).field, 3);
  EXPECT_EQ(std::get<BodyError>(field).code, 0x12);
  const auto whole = ParseCommandBody(R"({"code": "12", "fields": 3})");
  ASSERT_TRUE(std::holds_alternative<BodyError>(whole));
  // Zero means that no single field is at fault: here "fields" itself is not an array.
  EXPECT_EQ(std::get<BodyError>(whole).field, 0);
  // KeyFault returns a fault or nothing, so has_value() means refused. The longest key allowed is
  // 128 bytes, and the pair of checks pins both sides of that limit.
  EXPECT_TRUE(KeyFault(std::string(129, 'k')).has_value());
  EXPECT_FALSE(KeyFault(std::string(128, 'k')).has_value());
}

// One command or a batch, read once: what comes out, and which faults refuse the whole batch and
// which only the command at fault, in its place.
TEST(CommandBodyTest, ReadsOneCommandOrABatch) {
  // A lone object comes out as a CommandBody, not as a batch of one, so callers have to handle
  // both alternatives.
  const auto single = ParseCommandRequest(R"({"code": "11", "fields": [30], "key": "k"})");
  ASSERT_TRUE(std::holds_alternative<CommandBody>(single));
  EXPECT_EQ(std::get<CommandBody>(single).key, "k");

  const auto bare = ParseCommandRequest(R"([{"code": "11", "fields": [1], "key": "a"}, {"code": "fc", "key": "b"}])");
  ASSERT_TRUE(std::holds_alternative<CommandBatch>(bare));
  const CommandBatch& two = std::get<CommandBatch>(bare);
  ASSERT_EQ(two.commands.size(), 2u);
  // A bare array has no place for options, so stop_on_failure keeps its default, false.
  EXPECT_FALSE(two.stop_on_failure);
  EXPECT_EQ(std::get<CommandBody>(two.commands[0]).fields, std::vector<std::string>{"1"});
  EXPECT_EQ(std::get<CommandBody>(two.commands[1]).code, 0xFC);

  // Adjacent literals join into one JSON text with three commands: a good one, one without a key,
  // and one whose first field is not an integer.
  const auto options = ParseCommandRequest(
      R"({"stop_on_failure": true, "commands": [{"code": "11", "key": "a"}, {"code": "11"},)"
      R"( {"code": "11", "fields": [1.5], "key": "c"}]})");
  ASSERT_TRUE(std::holds_alternative<CommandBatch>(options));
  const CommandBatch& three = std::get<CommandBatch>(options);
  EXPECT_TRUE(three.stop_on_failure);
  // Faulty commands keep their slots, so an index into commands still matches the position in the
  // request.
  ASSERT_EQ(three.commands.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<CommandBody>(three.commands[0]));
  ASSERT_TRUE(std::holds_alternative<BodyError>(three.commands[1]));
  // A key is optional for a single command, as the bare {"code": "1"} above shows, but a command
  // in a batch is refused without one.
  EXPECT_NE(std::get<BodyError>(three.commands[1]).message.find("no \"key\""), std::string::npos);
  ASSERT_TRUE(std::holds_alternative<BodyError>(three.commands[2]));
  EXPECT_EQ(std::get<BodyError>(three.commands[2]).field, 1);

  // Builds a bare array of commands that are valid and have distinct keys, so that only their
  // number can be at fault. A count of 2 gives
  // [{"code":"11","key":"k0"},{"code":"11","key":"k1"}].
  const auto batch_of = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
      text += (i > 0 ? "," : "") + std::string(R"({"code":"11","key":"k)") + std::to_string(i) + "\"}";
    }
    return text + "]";
  };
  // Exactly the limit still passes; the refusal starts one above it.
  const auto full = ParseCommandRequest(batch_of(kMaxBatchCommands));
  ASSERT_TRUE(std::holds_alternative<CommandBatch>(full));
  EXPECT_EQ(std::get<CommandBatch>(full).commands.size(), kMaxBatchCommands);
  // The text follows kMaxBatchCommands, but the words expected for it below say "at most 100", so
  // a change of the constant needs that row changed as well.
  const std::string hundred_and_one = batch_of(kMaxBatchCommands + 1);
  // Faults in the shape of the request refuse it whole, even when the other commands are good: the
  // item 7 takes the valid command before it down too. A bad field or a missing key, as above,
  // costs only its own command.
  const struct {
    const char* what;
    std::string text;
    const char* words;
    bool too_many;
  } refused[] = {
      {"empty", "[]", "at least one", false},
      {"an item not an object", R"([{"code": "11", "key": "a"}, 7])", "command 2 of the batch", false},
      {"an unknown option", R"({"commands": [{"code": "11", "key": "a"}], "stop": true})", "unknown key", false},
      {"an option not a boolean", R"({"commands": [{"code": "11", "key": "a"}], "stop_on_failure": "yes"})",
       "true or false", false},
      {"commands not an array", R"({"commands": 1})", "array", false},
      {"a key twice inside", R"([{"code": "11", "key": "a", "key": "b"}])", "given twice", false},
      {"not JSON", "[{", "not valid JSON", false},
      {"one too many", hundred_and_one, "at most 100", true},
  };
  for (const auto& r : refused) {
    const auto read = ParseCommandRequest(r.text);
    ASSERT_TRUE(std::holds_alternative<BodyError>(read)) << r.what;
    EXPECT_NE(std::get<BodyError>(read).message.find(r.words), std::string::npos)
        << r.what << ": " << std::get<BodyError>(read).message;
    // Checked for each row, so the flag must be set for the limit and stay clear for the other
    // faults.
    EXPECT_EQ(std::get<BodyError>(read).too_many, r.too_many) << r.what;
  }
}

}  // namespace
}  // namespace mirto::daemon
