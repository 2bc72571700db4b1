// The exchange's log lines as the public LogEntry values: one entry per control byte or block,
// and one per other line. The same builder takes the lines live, from the exchange, and read
// back from a log file (log_decoding.h), so that both give equal entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/log_line.h"
#include "mirto/mirto.hpp"

namespace mirto::api {

class LogEntryBuilder {
 public:
  // `emit` takes each entry once it is whole: an answer block at its check byte, or at the next
  // line that is no part of it.
  explicit LogEntryBuilder(std::function<void(LogEntry)> emit) : emit_(std::move(emit)) {}

  void Add(const link::LogLine& line);
  // An answer block still being gathered goes out as it is.
  void Finish() { FlushAnswer(); }
  // The next record is numbered 1 again.
  void StartOver() {
    FlushAnswer();
    record_ = 0;
  }

 private:
  bool AddAnswerPart(const link::LogLine& line);
  void FinishAnswer();
  void FlushAnswer();
  void AddOther(const link::LogLine& line);
  void Push(LogEntry::Direction direction, LogEntry::Kind kind, std::vector<std::uint8_t> bytes = {});
  void PushRequest();

  std::function<void(LogEntry)> emit_;
  std::optional<LogEntry> answer_;
  std::string text_;  // the current line's, in UTF-8
  int record_ = 0;
  std::uint8_t code_ = 0;           // the record's command code
  std::vector<std::uint8_t> data_;  // and its data bytes
};

}  // namespace mirto::api
