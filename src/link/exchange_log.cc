#include "link/exchange_log.h"

#include <string>

namespace mirto::link {

ExchangeLog ExchangeLog::Open(const std::string& path) {
  platform::MakeWritable(path);
  return ExchangeLog(platform::TextWriter::Open(path, platform::TextWriter::Mode::Append));
}

void ExchangeLog::Line(std::string_view text) {
  if (!writer_) return;
  writer_->WriteLine(text);
  line_open_ = false;
}

void ExchangeLog::Line(std::string_view text, unsigned number) {
  if (!writer_) return;
  std::string line(text);
  line += std::to_string(number);
  writer_->WriteLine(line);
  line_open_ = false;
}

void ExchangeLog::Text(std::string_view text) {
  if (!writer_) return;
  writer_->Write(text);
  line_open_ = true;
}

void ExchangeLog::EndRecord() {
  if (!writer_) return;
  // A line left open (the port was lost while waiting for the request's ACK) is ended first.
  if (line_open_) writer_->WriteLine("");
  writer_->WriteLine(kLogEnd);
  writer_->WriteLine("");
  writer_->Close();
  writer_.reset();
}

}  // namespace mirto::link
