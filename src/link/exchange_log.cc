#include "link/exchange_log.h"

#include <string>
#include <variant>

namespace mirto::link {

ExchangeLog ExchangeLog::Open(const std::string& path) {
  platform::MakeWritable(path);
  auto opened = platform::TextWriter::TryOpen(path, platform::TextWriter::Mode::Append);
  if (auto* error = std::get_if<platform::FileError>(&opened)) {
    ExchangeLog log;
    log.failure_ = *error;
    return log;
  }
  return ExchangeLog(std::get<platform::TextWriter>(std::move(opened)));
}

// The first failure ends the writing: the writer goes, so every later call is a no-op.
void ExchangeLog::Keep(std::optional<platform::FileError> failure) {
  if (!failure) return;
  failure_ = std::move(failure);
  writer_.reset();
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
  if (!writer_) return;
  // A line left open (the port was lost while waiting for the request's ACK) is ended first.
  if (line_open_) Keep(writer_->TryWriteLine(""));
  if (writer_) Keep(writer_->TryWriteLine(kLogEnd));
  if (writer_) Keep(writer_->TryWriteLine(""));
  if (writer_) Keep(writer_->TryClose());
  writer_.reset();
}

}  // namespace mirto::link
