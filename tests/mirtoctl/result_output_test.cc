// Result lines as mirtoctl prints them: text as out.dat, JSON with numbers as numbers, and what
// makes a result ok.
#include "result_output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exit_status.h"

namespace mirto::ctl {
namespace {

CommandResult Answered(std::uint8_t code, std::uint8_t error, std::string line, std::vector<AnswerField> fields) {
  CommandResult result;
  result.code = code;
  result.result = ExchangeResult::Ok;
  result.outcome = Outcome::Answered;
  result.error_code = error;
  result.answer_line = std::move(line);
  result.fields = std::move(fields);
  result.ms = 12.3456789;
  return result;
}

// Leaves the outcome, error code and fields at their defaults, which the tests below see as "not
// sent", no error_code key and an empty array. A test that needs another outcome sets it
// afterwards.
CommandResult Failed(std::uint8_t code, ExchangeResult how, std::string reason) {
  CommandResult result;
  result.code = code;
  result.result = how;
  result.reason = std::move(reason);
  return result;
}

TEST(ResultOutput, TextIsTheLineOfOutDat) {
  // The fields are left empty on purpose: the text form is the result number, a comma and the
  // answer line, and does not use them.
  const CommandResult fc = Answered(0xFC, 0, "FC,00,1,2,3,4,5,6,Мирто", {});
  EXPECT_EQ(TextResult(fc, TextEncoding::Utf8), "0,FC,00,1,2,3,4,5,6,Мирто");
  // Only the encoding changes: the five letters of the name become five bytes, and the ASCII part
  // stays the same.
  EXPECT_EQ(TextResult(fc, TextEncoding::Cp866), "0,FC,00,1,2,3,4,5,6,\x8C\xA8\xE0\xE2\xAE");
  // Without an answer only the result number and its comma remain, 1 for a failure and 3 for no
  // port. The reason does not appear in the text line.
  EXPECT_EQ(TextResult(Failed(0x11, ExchangeResult::Failed, "no reply to ENQ"), TextEncoding::Utf8), "1,");
  EXPECT_EQ(TextResult(Failed(0x11, ExchangeResult::NoPort, "port not present"), TextEncoding::Utf8), "3,");
  EXPECT_EQ(TextRefusal(), "2,");
}

TEST(ResultOutput, JsonHasNumbersAsNumbersAndTextsAsStrings) {
  // The answer line has the comma of the text escaped as "a/,b" while the field holds "a,b". JSON
  // has to show the latter, and the empty field between the two has to become null.
  const CommandResult answer =
      Answered(0x1F, 0, "1F,00,7,,a/,b", {std::int64_t{7}, std::monostate{}, std::string("a,b")});
  const nlohmann::json out = nlohmann::json::parse(JsonResult(answer, 4));
  // Both sides are parsed, so the order of the keys does not matter here; the check below compares
  // the raw text and does fix it.
  EXPECT_EQ(out, nlohmann::json::parse(R"({"line": 4, "code": "1F", "result": 0, "ok": true, "error_code": 0,
                                          "fields": [7, null, "a,b"], "outcome": "answered", "ms": 12.346})"));
  // Without a line number (one command), and the key order as documented.
  EXPECT_EQ(JsonResult(Answered(0x01, 0, "01,00,5", {std::int64_t{5}}), std::nullopt),
            R"({"code":"01","result":0,"ok":true,"error_code":0,"fields":[5],"outcome":"answered","ms":12.346})");
}

TEST(ResultOutput, AnExchangeLogThatFailsHasAStatusOfItsOwn) {
  CommandResult failed;
  failed.result = ExchangeResult::Failed;
  failed.failure = Failure::LogFailed;
  EXPECT_EQ(StatusOf(failed), ExitStatus::kLogFailed);
  // Even with no port, which has a status of its own, the failed log decides.
  failed.result = ExchangeResult::NoPort;
  EXPECT_EQ(StatusOf(failed), ExitStatus::kLogFailed);
}

TEST(ResultOutput, AnErrorCodeFromTheRegisterIsNotOk) {
  const CommandResult refused = Answered(0x1F, 0x02, "1F,02,0", {std::int64_t{0}});
  // The exchange worked, so the result stays 0; it is the register's error code 0x02 that makes
  // the status a failure and ok false.
  EXPECT_EQ(StatusOf(refused), ExitStatus::kFailed);
  const nlohmann::json out = nlohmann::json::parse(JsonResult(refused, std::nullopt));
  EXPECT_EQ(out["result"], 0);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["error_code"], 2);
  EXPECT_EQ(out["reason"], "the register answered with error code 0x02");
  EXPECT_EQ(TextResult(refused, TextEncoding::Utf8), "0,1F,02,0");
}

TEST(ResultOutput, AFailureCarriesItsReason) {
  const nlohmann::json out =
      nlohmann::json::parse(JsonResult(Failed(0x11, ExchangeResult::Failed, "no reply to ENQ"), 9));
  EXPECT_EQ(out["result"], 1);
  EXPECT_EQ(out["ok"], false);
  // No answer came, so there is no error code to give, and the key is left out rather than set to
  // 0. The fields key stays, as an empty array.
  EXPECT_FALSE(out.contains("error_code"));
  EXPECT_EQ(out["fields"], nlohmann::json::array());
  EXPECT_EQ(out["reason"], "no reply to ENQ");
  EXPECT_EQ(out["outcome"], "not sent");
}

// The three outcomes, and the warning beside an answer whose closing handshake failed.
TEST(ResultOutput, TheOutcomeIsSaidAndAWarningStandsBesideTheAnswer) {
  CommandResult ran = Failed(0x11, ExchangeResult::Failed, "answer incomplete 11 times: may have been executed");
  // The result number is 1 whether or not the register may have acted; only the outcome, and the
  // reason's wording, tell the two apart.
  ran.outcome = Outcome::MayHaveExecuted;
  const nlohmann::json failed = nlohmann::json::parse(JsonResult(ran, std::nullopt));
  EXPECT_EQ(failed["outcome"], "may have been executed");
  EXPECT_EQ(failed["result"], 1);
  EXPECT_EQ(failed["reason"], "answer incomplete 11 times: may have been executed");
  EXPECT_FALSE(failed.contains("warning"));

  CommandResult answered = Answered(0x01, 0, "01,00,5", {std::int64_t{5}});
  // A warning changes neither the result nor ok: the answer is there and counts.
  answered.warning = "answered, but the closing ENQ got no reply";
  EXPECT_EQ(JsonResult(answered, std::nullopt),
            R"({"code":"01","result":0,"ok":true,"error_code":0,"fields":[5],"outcome":"answered",)"
            R"("warning":"answered, but the closing ENQ got no reply","ms":12.346})");
}

TEST(ResultOutput, ARefusalNamesItsField) {
  // The last member is the number of the refused field, given as "field" so that a program need
  // not read it out of the reason. Nothing was sent, hence ms 0.
  const nlohmann::json out = nlohmann::json::parse(JsonRefusal(Refusal{0x11, "field 2: \"0x10\" is not a number", 2}, 7));
  EXPECT_EQ(out, nlohmann::json::parse(R"({"line": 7, "code": "11", "result": 2, "ok": false, "field": 2,
                                          "fields": [], "outcome": "not sent", "reason": "field 2: \"0x10\" is not a number",
                                          "ms": 0})"));
  // An empty line has no command code to name, so the code is null.
  EXPECT_EQ(nlohmann::json::parse(JsonRefusal(Refusal{std::nullopt, "an empty line", 0}, 1))["code"], nullptr);
}

// From least to most telling, the rows give: ok, failed, no device, log failed, output failed,
// usage. This is not the order of the exit numbers, as usage is 2 and still wins over output
// failed, which is 5. A run without any status is ok.
TEST(ExitTally, TheStatusThatSaysMostWins) {
  const std::vector<std::pair<std::vector<ExitStatus>, ExitStatus>> cases = {
      {{}, ExitStatus::kOk},
      {{ExitStatus::kOk, ExitStatus::kOk}, ExitStatus::kOk},
      {{ExitStatus::kOk, ExitStatus::kFailed, ExitStatus::kOk}, ExitStatus::kFailed},
      {{ExitStatus::kFailed, ExitStatus::kNoDevice, ExitStatus::kFailed}, ExitStatus::kNoDevice},
      {{ExitStatus::kNoDevice, ExitStatus::kUsage, ExitStatus::kOk}, ExitStatus::kUsage},
      {{ExitStatus::kUsage, ExitStatus::kFailed}, ExitStatus::kUsage},
      {{ExitStatus::kNoDevice, ExitStatus::kLogFailed, ExitStatus::kFailed}, ExitStatus::kLogFailed},
      {{ExitStatus::kLogFailed, ExitStatus::kOutputFailed}, ExitStatus::kOutputFailed},
      {{ExitStatus::kOutputFailed, ExitStatus::kUsage}, ExitStatus::kUsage},
  };
  for (const auto& [seen, worst] : cases) {
    // A tally keeps the worst status it has seen, so each row needs a new one.
    ExitTally tally;
    for (ExitStatus s : seen) tally.Note(s);
    EXPECT_EQ(tally.worst(), worst);
  }
}

}  // namespace
}  // namespace mirto::ctl
