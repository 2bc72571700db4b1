// The two forms of a `mirtoctl run` line, and what the line's own syntax refuses.
#include "run_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirto::ctl {
namespace {

using namespace std::string_literals;

// The whole text has to be digits: a prefix, a sign or a blank on either side is refused, though
// the usual C number parsers would skip or accept them. Either letter case works, and a single
// digit stands for the low half, so "5" gives 0x05.
TEST(CommandCode, OneOrTwoHexadecimalDigits) {
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases = {
      {"FC", 0xFC}, {"fc", 0xFC}, {"1e", 0x1E}, {"00", 0x00}, {"5", 0x05}, {"ff", 0xFF},
      {"", std::nullopt}, {"123", std::nullopt}, {"0x11", std::nullopt}, {"G1", std::nullopt},
      {" 11", std::nullopt}, {"11 ", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
  };
  // Comparing with an optional tests both directions at once: a refused text that yields a number
  // fails, and so does a good text that yields nothing.
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseCommandCode(text), code);
  }
}

// The second argument is a byte offset from 0 and the result is a field number from 1: one more
// than the unescaped commas before that offset. In "a,b,c" offset 2 is the "b", with one comma
// before it, hence field 2.
TEST(FieldAt, CountsTheCommasThatEndFields) {
  EXPECT_EQ(FieldAt("a,b,c", 0), 1);
  EXPECT_EQ(FieldAt("a,b,c", 2), 2);
  EXPECT_EQ(FieldAt("a,b,c", 4), 3);
  EXPECT_EQ(FieldAt("a/,b,c", 3), 1);   // the escaped comma is inside field 1
  EXPECT_EQ(FieldAt("a//,b", 4), 2);    // "//" is one "/", the comma after it ends the field
  // Empty fields count too: three commas end three empty fields, so the "x" at offset 3 lies in
  // field 4.
  EXPECT_EQ(FieldAt(",,,x", 3), 4);
}

// One accepted line and the RunCommand it must become. In these rows the parameters arrive either
// as one text or as a list of fields, not as both.
struct GoodLine {
  std::string line;
  std::uint8_t code;
  // Tells which of the two carries the parameters rather than how the line was written: a JSON
  // object with "line" gives false, while one with "fields", or with neither key, gives true.
  bool json;
  // What follows the first comma, with its blanks and escapes untouched. It is empty for "FC" and
  // for "fc," alike.
  std::string parameters;
  // Each JSON element as text, numbers included: -5 becomes "-5". A comma inside an element needs
  // no escape here, since the elements are already separate.
  std::vector<std::string> fields;
};

TEST(ParseRunLine, ReadsBothForms) {
  const std::vector<GoodLine> cases = {
      {"FC", 0xFC, false, "", {}},
      {"fc,", 0xFC, false, "", {}},
      {"11,30", 0x11, false, "30", {}},
      {"1f,0,2,1,1", 0x1F, false, "0,2,1,1", {}},
      {"12,1,2,a/,b", 0x12, false, "1,2,a/,b", {}},   // the escapes reach the library as they are
      {"1e,0,2,7,1,Привет", 0x1E, false, "0,2,7,1,Привет", {}},
      {"12,1,2,  blanks kept ", 0x12, false, "1,2,  blanks kept ", {}},
      {R"({"code": "11", "fields": [30]})", 0x11, true, "", {"30"}},
      {R"({"code":"FC"})", 0xFC, true, "", {}},
      {R"(  {"fields": ["a,b", -5, "1.5", ""], "code": "12"})", 0x12, true, "", {"a,b", "-5", "1.5", ""}},
      {R"({"code": "11", "line": "30"})", 0x11, false, "30", {}},
      {R"({"code": "1E", "fields": [0, 2, 7, 1, "Привет"]})", 0x1E, true, "", {"0", "2", "7", "1", "Привет"}},
      {R"({"code": "12", "fields": ["\u0416"]})", 0x12, true, "", {"Ж"}},
  };
  for (const GoodLine& c : cases) {
    SCOPED_TRACE(c.line);
    std::variant<RunCommand, LineError> parsed = ParseRunLine(c.line, TextEncoding::Utf8);
    // The std::get in the message is evaluated only when the assertion fails, so it does not throw
    // for a line that was accepted.
    ASSERT_TRUE(std::holds_alternative<RunCommand>(parsed)) << std::get<LineError>(parsed).message;
    const RunCommand& command = std::get<RunCommand>(parsed);
    EXPECT_EQ(command.code, c.code);
    EXPECT_EQ(command.json, c.json);
    EXPECT_EQ(command.line, c.parameters);
    EXPECT_EQ(command.fields, c.fields);
  }
}

// The expected text is UTF-8, so the two code page bytes must come out as two two-byte characters.
TEST(ParseRunLine, TakesCodePage866TextLinesAsUtf8) {
  // "12,1,2,Да" in code page 866: Д is 0x84, а is 0xA0.
  std::variant<RunCommand, LineError> parsed = ParseRunLine("12,1,2,\x84\xA0", TextEncoding::Cp866);
  ASSERT_TRUE(std::holds_alternative<RunCommand>(parsed));
  EXPECT_EQ(std::get<RunCommand>(parsed).line, "1,2,Да");
  // JSON stays UTF-8 whatever the encoding of text lines.
  parsed = ParseRunLine(R"({"code":"12","fields":["Да"]})", TextEncoding::Cp866);
  ASSERT_TRUE(std::holds_alternative<RunCommand>(parsed));
  // Were the encoding applied to JSON as well, each of the four UTF-8 bytes of this text would
  // turn into a character of its own.
  EXPECT_EQ(std::get<RunCommand>(parsed).fields, std::vector<std::string>{"Да"});
}

// One refused line and the LineError it must give.
struct BadLine {
  const char* name;
  // A std::string and not a C string, because some rows hold a NUL. Those literals need the s
  // suffix to keep their full length: without it "11,1,\0x" would end at the NUL and test a
  // different line.
  std::string line;
  // Counted from 1 after the code, or 0 when the error belongs to no single field. In
  // "12,1,2,\xFF" two commas stand between the code's own comma and the bad byte, so it is field
  // 3.
  int field;
  // Present once the code has been read, even though the rest is refused. It stays empty when the
  // JSON text itself is rejected, as for a raw NUL, a syntax error or a repeated key, even if a
  // good code stands in it.
  std::optional<std::uint8_t> code;
  std::string says;  // a part of the message
};

TEST(ParseRunLine, RefusesWhatTheLineSyntaxCannotCarry) {
  const std::vector<BadLine> cases = {
      {"empty", "", 0, std::nullopt, "empty line"},
      {"blanks", "   ", 0, std::nullopt, "empty line"},
      {"no code", ",1,2", 0, std::nullopt, "command code \"\""},
      {"three digits", "123,1", 0, std::nullopt, "\"123\" is not one or two hexadecimal digits"},
      {"hex prefix", "0x11,1", 0, std::nullopt, "\"0x11\""},
      {"blank before the code", " 11,1", 0, std::nullopt, "\" 11\""},
      {"NUL in field 2", "11,1,\0x"s, 2, 0x11, "NUL"},
      {"NUL in an escaped comma's field", "11,a/,\0"s, 1, 0x11, "NUL"},
      {"invalid UTF-8 in field 3", "12,1,2,\xFF", 3, 0x12, "not UTF-8"},
      {"a cut UTF-8 character", "12,1,2,\xD0", 3, 0x12, "not UTF-8"},
      {"an overlong form", "12,\xC0\xAF", 1, 0x12, "not UTF-8"},
      {"a surrogate", "12,\xED\xA0\x80", 1, 0x12, "not UTF-8"},
      {"malformed JSON", R"({"code": "11", "fields": [30)", 0, std::nullopt, "not valid JSON"},
      {"JSON with invalid UTF-8", "{\"code\": \"12\", \"fields\": [\"\xFF\"]}", 0, std::nullopt, "not valid JSON"},
      {"JSON with a raw NUL", "{\"code\": \"11\"}\0"s, 0, std::nullopt, "NUL"},
      {"JSON with a raw NUL inside", "{\"code\": \"12\", \"fields\": [\"a\0b\"]}"s, 0, std::nullopt, "NUL"},
      {"JSON array", R"([1, 2])", 0, std::nullopt, "one object"},
      {"JSON trailing text", R"({"code": "11"} x)", 0, std::nullopt, "not valid JSON"},
      {"code missing", R"({"fields": [1]})", 0, std::nullopt, "\"code\" is missing"},
      {"code a number", R"({"code": 17})", 0, std::nullopt, "must be a string"},
      {"code not hex", R"({"code": "x1"})", 0, std::nullopt, "\"x1\""},
      {"unknown key", R"({"code": "11", "field": [1]})", 0, 0x11, "unknown key \"field\""},
      {"a service's key", R"({"code": "11", "key": "k"})", 0, 0x11, "unknown key \"key\""},
      // A JSON number's text is not the one that was written: a fraction goes as a string.
      {"a fraction as a JSON number", R"({"code": "12", "fields": [1, 2, 1.5]})", 3, 0x12, "as a string"},
      {"fields and line", R"({"code": "11", "fields": [30], "line": "30"})", 0, 0x11, "not both"},
      {"a key twice, the last would win", R"({"code":"11","fields":[30],"fields":[]})", 0, std::nullopt,
       "the key \"fields\" is given twice"},
      {"the code twice", R"({"code":"11","code":"FC"})", 0, std::nullopt, "the key \"code\" is given twice"},
      {"a key twice in an inner object", R"({"code":"11","fields":[{"a":1,"a":2}]})", 0, std::nullopt,
       "the key \"a\" is given twice"},
      {"fields not an array", R"({"code": "11", "fields": "30"})", 0, 0x11, "must be an array"},
      {"a field that is an object", R"({"code": "11", "fields": [1, {}]})", 2, 0x11, "not object"},
      {"a field that is true", R"({"code": "11", "fields": [true]})", 1, 0x11, "not boolean"},
      {"a field that is null", R"({"code": "11", "fields": [null]})", 1, 0x11, "not null"},
      {"a NUL inside a JSON string", R"({"code": "12", "fields": [1, 2, "a\u0000b"]})", 3, 0x12, "NUL"},
  };
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.name);
    std::variant<RunCommand, LineError> parsed = ParseRunLine(c.line, TextEncoding::Utf8);
    ASSERT_TRUE(std::holds_alternative<LineError>(parsed));
    const LineError& error = std::get<LineError>(parsed);
    EXPECT_EQ(error.field, c.field);
    EXPECT_EQ(error.code, c.code);
    // A part is enough, which leaves the rest of the wording free to change; the full message is
    // printed on failure.
    EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
  }
}

// A refused code is quoted back to the user, so escape sequences in it must arrive as visible text
// and not act on the terminal.
TEST(ParseRunLine, ShowsNoRawControlBytesInItsMessages) {
  std::variant<RunCommand, LineError> parsed = ParseRunLine("\x1B[2J\x07,1", TextEncoding::Utf8);
  ASSERT_TRUE(std::holds_alternative<LineError>(parsed));
  const std::string& message = std::get<LineError>(parsed).message;
  EXPECT_EQ(message.find('\x1B'), std::string::npos) << message;
  // The control bytes turn into lower-case hexadecimal escapes while the printable "[2J" between
  // them stays as it is.
  EXPECT_NE(message.find("\\x1b[2J\\x07"), std::string::npos) << message;

  // The JSON reader's own message quotes what it last read, here a byte that is not UTF-8.
  parsed = ParseRunLine("{\"code\": \"12\", \"fields\": [\"\xD0\x9F\xD1\x7F\"]}", TextEncoding::Utf8);
  ASSERT_TRUE(std::holds_alternative<LineError>(parsed));
  const std::string& json_message = std::get<LineError>(parsed).message;
  // The message as a whole has to be valid UTF-8, including what the JSON reader quoted from the
  // bad input.
  EXPECT_EQ(InvalidUtf8At(json_message), std::nullopt) << json_message;
  // D0 9F is a complete character. D1 opens another two-byte one that 7F cannot finish, so D1 is
  // the byte that must appear escaped.
  EXPECT_NE(json_message.find("\\xd1"), std::string::npos) << json_message;
}

}  // namespace
}  // namespace mirto::ctl
