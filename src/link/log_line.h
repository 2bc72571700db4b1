// What the exchange says as it goes, one value per line of its log: the downlev.log file writes
// each as its text (exchange_log.h), a sink takes them as they come. The kinds follow the texts of
// exchange_log.h one for one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace mirto::link {

enum class LogLineKind : std::uint8_t {
  Command,          // the record's first line: the command code
  Timeout,          // the time-out in ticks
  Data,             // the request's data bytes
  Speed,            // the speed code
  Port,             // the port number
  CannotOpen,       // the port could not be opened
  SentEnq,
  GotAck,           // the register's ACK to an ENQ or to the request block
  GotNak,           // the register's NAK to an ENQ
  GotOther,         // a byte other than ACK or NAK in reply to an ENQ
  SendingCommand,   // the request block goes out
  AwaitingAck,      // the wait for the request block's reply: the next line continues this one
  Got,              // a reply to the request block other than ACK
  AckTimedOut,      // the request block got no reply
  ReceivingAnswer,
  GotStx,
  GotCount,         // an answer block's count
  GotByte,          // one of its bytes
  GotCheck,         // its check byte
  CheckMatched,     // ACK sent for a good answer block
  CheckWrong,       // NAK sent for a wrong check byte
  NotThisCommand,   // NAK sent for a good block that cannot answer the request
  TimedOut,         // one wait for a byte timed out
  End,              // the record's last line
  Other,            // a line of a log file that is none of these (only when a file is read back)
};

struct LogLine {
  LogLineKind kind = LogLineKind::Other;
  // The line's number; a line read back from a file whose number is not a byte has none.
  std::optional<std::uint8_t> number;
  std::span<const std::uint8_t> data;  // Data's bytes
  std::string_view text;               // the line as the log holds it (code page 866, no line end)
};

// The line's fixed text, as exchange_log.h names it; empty for Other.
[[nodiscard]] std::string_view LogLineText(LogLineKind kind);
// Whether the kind's text is followed by its number ("Приняли ACK 6").
[[nodiscard]] bool HasNumber(LogLineKind kind);

using LogLineSink = std::function<void(const LogLine&)>;

}  // namespace mirto::link
