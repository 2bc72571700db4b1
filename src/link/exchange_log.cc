#include "link/exchange_log.h"

#include <string>
#include <variant>

namespace mirto::link {

ExchangeLog ExchangeLog::Open(const std::string& path, const LogLineSink* sink, files::CancelFlag cancel) {
  files::MakeWritable(path);
  auto opened = files::TextWriter::TryOpen(path, files::TextWriter::Mode::Append, cancel);
  if (auto* error = std::get_if<files::FileError>(&opened)) {
    ExchangeLog log(sink);
    log.failure_ = *error;
    return log;
  }
  return ExchangeLog(std::get<files::TextWriter>(std::move(opened)), sink);
}

// The first failure ends the writing: the writer goes, so every later call is a no-op.
void ExchangeLog::Keep(std::optional<files::FileError> failure) {
  if (!failure) return;
  failure_ = std::move(failure);
  writer_.reset();
}

// The file first: a line that it could not take is not handed on.
void ExchangeLog::Emit(const LogLine& line) {
  if (writer_) {
    if (line.kind == LogLineKind::AwaitingAck) {
      Text(line.text);
    } else {
      Line(line.text);
    }
  }
  if (!failure_ && sink_ != nullptr && *sink_) (*sink_)(line);
}

void ExchangeLog::Put(LogLineKind kind, std::uint8_t number) {
  if (failure_ || (!writer_ && (sink_ == nullptr || !*sink_))) return;
  LogLine line{kind, std::nullopt, {}, LogLineText(kind)};
  std::string text;
  if (HasNumber(kind)) {
    line.number = number;
    text = std::string(line.text) + std::to_string(number);
    line.text = text;
  }
  Emit(line);
}

void ExchangeLog::PutData(std::span<const std::uint8_t> data) {
  if (failure_ || (!writer_ && (sink_ == nullptr || !*sink_))) return;
  std::string text(kLogData);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(data[i]);
  }
  Emit(LogLine{LogLineKind::Data, std::nullopt, data, text});
}

void ExchangeLog::Line(std::string_view text) {
  if (!writer_) return;
  Keep(writer_->TryWriteLine(text));
  line_open_ = false;
}

void ExchangeLog::Line(std::string_view text, unsigned number) {
  if (!writer_) return;
  std::string line(text);
  line += std::to_string(number);
  Keep(writer_->TryWriteLine(line));
  line_open_ = false;
}

void ExchangeLog::Text(std::string_view text) {
  if (!writer_) return;
  Keep(writer_->TryWrite(text));
  line_open_ = true;
}

void ExchangeLog::EndRecord() {
  if (writer_) {
    // A line left open (the port was lost while waiting for the request's ACK) is ended first.
    if (line_open_) Keep(writer_->TryWriteLine(""));
    if (writer_) Keep(writer_->TryWriteLine(kLogEnd));
    if (writer_) Keep(writer_->TryWriteLine(""));
    if (writer_) Keep(writer_->TryClose());
    writer_.reset();
  } else if (failure_) {
    return;
  }
  // The end line reached the file (or there is none): the sink hears of it, once.
  if (!failure_ && sink_ != nullptr && *sink_) (*sink_)(LogLine{LogLineKind::End, std::nullopt, {}, kLogEnd});
  sink_ = nullptr;
}

}  // namespace mirto::link
