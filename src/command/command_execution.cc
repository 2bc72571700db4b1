#include "command/command_execution.h"
#include "codec/command_codes.h"

#include <iterator>

#include "codec/answer_decoding.h"
#include "codec/request_encoding.h"
#include "link/exchange_result.h"
#include "link/frame.h"

namespace mirto::command {
namespace {

// A 0x14 request carries, from byte 2 on, fields of 4, 1, 1 and 1 bytes: password, port, new
// speed code, time-out byte.
constexpr std::size_t kSpeedByte = 7;
constexpr std::size_t kTimeoutByte = 8;

// Byte 2 of an answer is the register's error code; an answer too short to hold it does not say
// that the register took the change.
constexpr std::size_t kErrorCodeByte = 2;

[[nodiscard]] bool RegisterAccepted(const link::Frame& answer) {
  return answer[0] >= kErrorCodeByte && answer[kErrorCodeByte] == 0;
}

// The time-out byte of a 0x14 request, by bands, and the TimeoutTicks each band gives; 0 stands
// for the longest time-out.
struct TimeoutBand {
  std::uint8_t first;
  std::uint8_t last;
  std::uint8_t ticks;
};
constexpr TimeoutBand kTimeoutBands[] = {
    // first and last time-out byte, TimeoutTicks
    {0, 0, 5},
    {1, 49, 0},
    {50, 99, 1},
    {100, 149, 2},
    {150, 199, 3},
    {200, 249, 4},
    {250, 255, 5},
};

[[nodiscard]] constexpr bool BandsCoverEveryByte() {
  unsigned next = 0;
  for (const TimeoutBand& band : kTimeoutBands) {
    if (band.first != next || band.last < band.first) return false;
    next = band.last + 1u;
  }
  return next == 256;
}
static_assert(BandsCoverEveryByte(), "the bands run from 0 to 255 without gap or overlap");

}  // namespace

std::string DropThirdField(std::string_view line) {
  std::string result;
  int field = 1;
  for (char c : line) {
    if (c == ',') ++field;
    if (field != 3) result += c;
  }
  return result;
}

std::uint8_t TimeoutTicksFor(std::uint8_t timeout_byte) {
  for (const TimeoutBand& band : kTimeoutBands) {
    if (timeout_byte <= band.last) return band.ticks;
  }
  return kTimeoutBands[std::size(kTimeoutBands) - 1].ticks;  // not reached: the bands end at 255
}

std::string ExecuteCommand(CommandSession& session, std::uint8_t command, std::string_view line) {
  // Zeroed first: bytes that the count covers but no field writes go out as 0.
  link::Frame request{};
  codec::BuildRequest(request, command, line, session.FieldStructure);

  link::Frame& answer = session.LastAnswer;
  const link::ExchangeResult result =
      session.exchange(request, answer, session.settings.PortNumber, session.settings.SpeedCode);
  session.LastResult = static_cast<std::uint8_t>(result);
  if (result != link::ExchangeResult::Ok) return {};

  // A register that refuses the change keeps its old speed; switching anyway would lose it for
  // this run and, through the configuration file, for every later one.
  if (command == codec::kChangeExchangeParameters && RegisterAccepted(answer)) {
    session.settings.SpeedCode = request[kSpeedByte];
    session.settings.Exchange.TimeoutTicks = TimeoutTicksFor(request[kTimeoutByte]);
    if (session.save_settings) session.save_settings();
  }
  session.LastDecoded = codec::DecodeAnswer(answer, session.FieldStructure);
  return codec::FormatAnswer(session.LastDecoded);
}

LineOutcome ExecuteLine(CommandSession& session, std::uint8_t command, std::string_view line,
                        const std::function<bool()>& between) {
  LineOutcome outcome;
  if (NeedsFieldStructureQuery(command)) {
    (void)ExecuteCommand(session, codec::kFieldStructureQuery, DropThirdField(line));
    // Without the register's word on the field's size, the value would be packed or read at the
    // size of an earlier line.
    if (session.LastResult != 0) {
      outcome.query_failed = true;
      return outcome;
    }
  }
  if (between && !between()) {
    outcome.held_back = true;
    return outcome;
  }
  outcome.answer = ExecuteCommand(session, command, line);
  return outcome;
}

}  // namespace mirto::command
