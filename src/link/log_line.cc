/*
 * Answers two questions about a line kind, its fixed text and whether a number follows it, by
 * indexing one constant table with the kind's numeric value. ExchangeLog::Put uses both answers to
 * build a line. The order of the rows is checked at compile time, so the lookups need no search.
 */
#include "link/log_line.h"

#include <array>

#include "link/exchange_log.h"

namespace mirto::link {
namespace {

// One row per kind, in the enum's order: its text, and whether a number follows it.
struct LineRow {
  LogLineKind kind;
  std::string_view text;
  bool number;
};

// Data has no number here because PutData appends the list of bytes itself.
inline constexpr std::array kLineRows = {
    LineRow{LogLineKind::Command, kLogCommand, true},
    LineRow{LogLineKind::Timeout, kLogTimeout, true},
    LineRow{LogLineKind::Data, kLogData, false},
    LineRow{LogLineKind::Speed, kLogSpeed, true},
    LineRow{LogLineKind::Port, kLogPort, true},
    LineRow{LogLineKind::CannotOpen, kLogCannotOpen, false},
    LineRow{LogLineKind::SentEnq, kLogSentEnq, false},
    LineRow{LogLineKind::GotAck, kLogGotAck, true},
    LineRow{LogLineKind::GotNak, kLogGotNak, true},
    LineRow{LogLineKind::GotOther, kLogGotOther, true},
    LineRow{LogLineKind::SendingCommand, kLogSendingCommand, false},
    LineRow{LogLineKind::AwaitingAck, kLogAwaitingAck, false},
    LineRow{LogLineKind::Got, kLogGot, true},
    LineRow{LogLineKind::AckTimedOut, kLogAckTimedOut, false},
    LineRow{LogLineKind::ReceivingAnswer, kLogReceivingAnswer, false},
    LineRow{LogLineKind::GotStx, kLogGotStx, true},
    LineRow{LogLineKind::GotCount, kLogGotCount, true},
    LineRow{LogLineKind::GotByte, kLogGotByte, true},
    LineRow{LogLineKind::GotCheck, kLogGotCheck, true},
    LineRow{LogLineKind::CheckMatched, kLogCheckMatched, false},
    LineRow{LogLineKind::CheckWrong, kLogCheckWrong, false},
    LineRow{LogLineKind::NotThisCommand, kLogNotThisCommand, false},
    LineRow{LogLineKind::TimedOut, kLogTimedOut, false},
    LineRow{LogLineKind::End, kLogEnd, false},
    LineRow{LogLineKind::Other, {}, false},
};

// Row i must hold the kind whose value is i: Speed has value 3, so its row is the fourth. Swapping
// two rows stops the build.
constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < kLineRows.size(); ++i) {
    if (static_cast<std::size_t>(kLineRows[i].kind) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder(), "one row per kind, in the enum's order");

}  // namespace

// The index is not checked, so `kind` must be a declared enumerator. The view points at a string
// literal and stays valid after the call.
std::string_view LogLineText(LogLineKind kind) { return kLineRows[static_cast<std::size_t>(kind)].text; }

bool HasNumber(LogLineKind kind) { return kLineRows[static_cast<std::size_t>(kind)].number; }

}  // namespace mirto::link
