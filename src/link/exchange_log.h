// The exchange log "downlev.log": one record per exchange, lines in code page 866 ending in CR LF,
// numbers in decimal. The exchange puts each line as a value (log_line.h); the file writes its
// text, and a sink, when there is one, takes the value with that text. A log that is switched
// off and has no sink takes every call and does nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "link/log_line.h"
#include "files/text_file.h"

namespace mirto::link {

// The record's texts, in the order in which they can occur. A text that ends in blanks is
// followed directly by a number.
inline constexpr std::string_view kLogCommand =
    "\x8A\xAE\xAC\xA0\xAD\xA4\xA0 (\xA4\xA5\xE1\xEF\xE2\xA8\xE7\xAD\xAE\xA5 \xA7\xAD\xA0\xE7\xA5\xAD\xA8\xA5): ";  // Команда (десятичное значение):
inline constexpr std::string_view kLogTimeout = "\x92\xA5\xAA\xE3\xE9\xA8\xA9 \xE2\xA0\xA9\xAC\xA0\xE3\xE2: ";  // Текущий таймаут:
inline constexpr std::string_view kLogData =
    "\x8F\xA5\xE0\xA5\xA4\xA0\xA2\xA0\xA5\xAC\xEB\xA5 \xA4\xA0\xAD\xAD\xEB\xA5: ";  // Передаваемые данные:
inline constexpr std::string_view kLogSpeed =
    "\x91\xAA\xAE\xE0\xAE\xE1\xE2\xEC \xAF\xA5\xE0\xA5\xA4\xA0\xE7\xA8 : ";  // Скорость передачи :
inline constexpr std::string_view kLogPort = "\x8D\xAE\xAC\xA5\xE0 \xAF\xAE\xE0\xE2\xA0 : ";  // Номер порта :
inline constexpr std::string_view kLogCannotOpen =
    "\x8E\xE8\xA8\xA1\xAA\xA0 : \x8D\xA5\xA2\xAE\xA7\xAC\xAE\xA6\xAD\xAE "
    "\xAE\xE2\xAA\xE0\xEB\xE2\xEC \xAF\xAE\xE0\xE2";  // Ошибка : Невозможно открыть порт
inline constexpr std::string_view kLogSentEnq = "\x8F\xAE\xE1\xAB\xA0\xAB\xA8 ENQ";  // Послали ENQ
inline constexpr std::string_view kLogGotAck = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 ACK ";  // Приняли ACK
inline constexpr std::string_view kLogGotNak = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 NAK ";  // Приняли NAK
inline constexpr std::string_view kLogGotOther = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 \xE5\xA7 \xE7\xE2\xAE ";  // Приняли хз что
inline constexpr std::string_view kLogSendingCommand =
    "\x8F\xAE\xE1\xEB\xAB\xA0\xA5\xAC \xAA\xAE\xAC\xA0\xAD\xA4\xE3";  // Посылаем команду
// Written without a line end: the next text continues its line.
inline constexpr std::string_view kLogAwaitingAck =
    "\x8F\xE0\xA8\xAD\xA8\xAC\xA0\xA5\xAC \xAF\xAE\xA4\xE2\xA2\xA5\xE0\xA6\xA4\xA5\xAD\xA8\xA5  ";  // Принимаем подтверждение
inline constexpr std::string_view kLogGot = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 ";  // Приняли
inline constexpr std::string_view kLogAckTimedOut =
    "\xE2\xA0\xA9\xAC\xA0\xE3\xE2 \xAF\xE0\xA8 \xAF\xE0\xA8\xA5\xAC\xA5 "
    "\xAF\xAE\xA4\xE2\xA2\xA5\xE0\xA6\xA4\xA5\xAD\xA8\xEF";  // таймаут при приеме подтверждения
inline constexpr std::string_view kLogReceivingAnswer = "\x8F\xE0\xA8\xAD\xA8\xAC\xA0\xA5\xAC \xAE\xE2\xA2\xA5\xE2";  // Принимаем ответ
inline constexpr std::string_view kLogGotStx = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 STX ";  // Приняли STX
inline constexpr std::string_view kLogGotCount = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 \xA4\xAB\xA8\xAD\xE3 ";  // Приняли длину
inline constexpr std::string_view kLogGotByte = "\x8F\xAE\xAB\xE3\xE7\xA5\xAD \xA1\xA0\xA9\xE2: ";  // Получен байт:
inline constexpr std::string_view kLogGotCheck = "\x8F\xAE\xAB\xE3\xE7\xA5\xAD \xA1\xA0\xA9\xE2 CRC: ";  // Получен байт CRC:
inline constexpr std::string_view kLogCheckMatched = "CRC \xE1\xAE\xA2\xAF\xA0\xAB\xAE";  // CRC совпало
inline constexpr std::string_view kLogCheckWrong =
    "\x8E\xE8\xA8\xA1\xAA\xA0: \xAD\xA5 \xE1\xAE\xA2\xAF\xA0\xA4\xA0\xA5\xE2 CRC";  // Ошибка: не совпадает CRC
// A block with a good check byte that cannot answer the request (another command's code, or a
// count that its own fields contradict); written after the NAK was sent.
inline constexpr std::string_view kLogNotThisCommand =
    "\x8E\xE8\xA8\xA1\xAA\xA0: \xAE\xE2\xA2\xA5\xE2 \xAD\xA5 \xAD\xA0 \xED\xE2\xE3 "
    "\xAA\xAE\xAC\xA0\xAD\xA4\xE3";  // Ошибка: ответ не на эту команду
inline constexpr std::string_view kLogTimedOut = "\x92\xA0\xA9\xAC\xA0\xE3\xE2 2";  // Таймаут 2
inline constexpr std::string_view kLogEnd =
    "\x8A\xAE\xAD\xA5\xE6 \xA2\xEB\xAF\xAE\xAB\xAD\xA5\xAD\xA8\xEF \xAA\xAE\xAC\xA0\xAD\xA4\xEB";  // Конец выполнения команды

class ExchangeLog {
 public:
  // Switched off: writes nothing. `sink`, when given, outlives the log and takes every line.
  explicit ExchangeLog(const LogLineSink* sink = nullptr) : sink_(sink) {}
  // Makes the file writable by its owner, then appends to it, or creates it when missing. An
  // existing log is never emptied. A failure, here or in any later call, is kept in failure();
  // from then on nothing more is written, and the exchange ends. The sink takes the lines that
  // the file took, and none after a failure: it hears what the log holds. A log device that is not
  // ready is waited for until `cancel` is set (the write then fails).
  [[nodiscard]] static ExchangeLog Open(const std::string& path, const LogLineSink* sink = nullptr,
                                        files::CancelFlag cancel = nullptr);

  // One line of the record, its text from the kind (followed by `number` where the kind has one).
  void Put(LogLineKind kind, std::uint8_t number = 0);
  void PutData(std::span<const std::uint8_t> data);  // the request's data bytes, "1, 2, 3"

  // The file alone, as Put writes it.
  void Line(std::string_view text);
  void Line(std::string_view text, unsigned number);  // the text directly followed by the number
  void Text(std::string_view text);                    // no line end
  // The closing lines of every record ("Конец выполнения команды" and an empty line), then close;
  // a line that Text left open is ended first, so the closing lines stand on their own.
  void EndRecord();

  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  [[nodiscard]] const std::optional<files::FileError>& failure() const { return failure_; }

 private:
  ExchangeLog(files::TextWriter writer, const LogLineSink* sink) : writer_(std::move(writer)), sink_(sink) {}
  void Keep(std::optional<files::FileError> failure);
  void Emit(const LogLine& line);
  std::optional<files::TextWriter> writer_;
  const LogLineSink* sink_ = nullptr;  // empty or null: none
  std::optional<files::FileError> failure_;
  bool line_open_ = false;
};

}  // namespace mirto::link
