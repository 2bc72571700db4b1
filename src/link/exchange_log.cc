#include "link/exchange_log.h"

#include <string>

namespace mirto::link {

ExchangeLog ExchangeLog::Open(const std::string& path) {
  platform::MakeWritable(path);
  return ExchangeLog(platform::TextWriter::Open(path, platform::TextWriter::Mode::Append));
}

void ExchangeLog::Line(std::string_view text) {
  if (writer_) writer_->WriteLine(text);
}

void ExchangeLog::Line(std::string_view text, unsigned number) {
  if (!writer_) return;
  std::string line(text);
  line += std::to_string(number);
  writer_->WriteLine(line);
}

void ExchangeLog::Text(std::string_view text) {
  if (writer_) writer_->Write(text);
}

void ExchangeLog::EndRecord() {
  if (!writer_) return;
  writer_->WriteLine(kLogEnd);
  writer_->WriteLine("");
  writer_->Close();
  writer_.reset();
}

}  // namespace mirto::link
