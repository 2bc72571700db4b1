#include "api/log_entries.h"

#include "codec/request_tables.h"
#include "link/exchange.h"
#include "platform/cp866_utf8.h"

namespace mirto::api {
namespace {

using Direction = LogEntry::Direction;
using Kind = LogEntry::Kind;
using link::LogLineKind;

}  // namespace

void LogEntryBuilder::Add(const link::LogLine& line) {
  // Its text is the next line's beginning; that line makes the entry.
  if (line.kind == LogLineKind::AwaitingAck) return;
  text_ = platform::Cp866ToUtf8(line.text);
  if (AddAnswerPart(line)) return;
  FlushAnswer();
  AddOther(line);
}

// The lines of an answer block, gathered until its check byte.
bool LogEntryBuilder::AddAnswerPart(const link::LogLine& line) {
  if (line.kind == LogLineKind::GotStx) {
    FlushAnswer();
    answer_ = LogEntry{Direction::FromRegister, Kind::AnswerBlock, {link::kStx}, {}, {}, {}, text_, record_};
    return true;
  }
  if (!answer_ || !line.number) return false;
  switch (line.kind) {
    case LogLineKind::GotCount:
    case LogLineKind::GotByte:
      answer_->bytes.push_back(*line.number);
      return true;
    case LogLineKind::GotCheck:
      answer_->bytes.push_back(*line.number);
      FinishAnswer();
      return true;
    default:
      return false;
  }
}

void LogEntryBuilder::FinishAnswer() {
  std::vector<std::uint8_t>& b = answer_->bytes;
  if (b.size() >= 3) {
    std::uint8_t check = 0;
    for (std::size_t i = 1; i + 1 < b.size(); ++i) check ^= b[i];
    answer_->check_ok = check == b.back();
  }
  FlushAnswer();
}

void LogEntryBuilder::FlushAnswer() {
  if (!answer_) return;
  const std::vector<std::uint8_t>& b = answer_->bytes;
  // STX and the count, then the block's own bytes, then its check byte when that arrived.
  const std::size_t own_end = b.size() - (answer_->check_ok.has_value() ? 1 : 0);
  if (own_end > 2) answer_->code = b[2];
  if (own_end > 3) answer_->error_code = b[3];
  LogEntry entry = std::move(*answer_);
  answer_.reset();
  emit_(std::move(entry));
}

void LogEntryBuilder::Push(Direction direction, Kind kind, std::vector<std::uint8_t> bytes) {
  LogEntry entry;
  entry.direction = direction;
  entry.kind = kind;
  entry.bytes = std::move(bytes);
  entry.text = text_;
  entry.record = record_;
  emit_(std::move(entry));
}

void LogEntryBuilder::AddOther(const link::LogLine& line) {
  // A reply whose number did not read back from a file is an event from the register.
  const auto received = [&](Kind kind) {
    if (!line.number) return Push(Direction::FromRegister, Kind::Event);
    Push(Direction::FromRegister, kind, {*line.number});
  };
  switch (line.kind) {
    case LogLineKind::Command:
      ++record_;
      code_ = line.number.value_or(0);
      data_.clear();
      return Push(Direction::ToRegister, Kind::Event);
    case LogLineKind::Data:
      data_.assign(line.data.begin(), line.data.end());
      return Push(Direction::ToRegister, Kind::Event);
    case LogLineKind::SentEnq:
      return Push(Direction::ToRegister, Kind::Enq, {link::kEnq});
    case LogLineKind::SendingCommand:
      return PushRequest();
    case LogLineKind::CheckMatched:
      return Push(Direction::ToRegister, Kind::Ack, {link::kAck});
    case LogLineKind::CheckWrong:
    case LogLineKind::NotThisCommand:  // a good block that cannot answer the request: NAK all the same
      return Push(Direction::ToRegister, Kind::Nak, {link::kNak});
    case LogLineKind::GotAck:
      return received(Kind::Ack);
    case LogLineKind::GotNak:
      return received(Kind::Nak);
    case LogLineKind::GotOther:
      return received(Kind::Other);
    case LogLineKind::Got:
      if (!line.number) break;
      return received(*line.number == link::kNak ? Kind::Nak : *line.number == link::kAck ? Kind::Ack : Kind::Other);
    default:
      break;
  }
  Push(Direction::ToRegister, Kind::Event);
}

// The request block as it went on the line, rebuilt from the record's head: the log holds the
// command code and the data bytes, the count is theirs.
void LogEntryBuilder::PushRequest() {
  std::vector<std::uint8_t> block = {link::kStx};
  std::uint8_t count = static_cast<std::uint8_t>(data_.size() + 1);
  if (data_.empty() && codec::RequestCount(code_) == 0) count = 0;
  block.push_back(count);
  block.push_back(code_);
  block.insert(block.end(), data_.begin(), data_.end());
  if (count == 0) block.resize(2);  // count 0: the block holds no code
  std::uint8_t check = 0;
  for (std::size_t i = 1; i < block.size(); ++i) check ^= block[i];
  block.push_back(check);
  LogEntry entry;
  entry.direction = Direction::ToRegister;
  entry.kind = Kind::RequestBlock;
  entry.bytes = std::move(block);
  entry.code = code_;
  entry.check_ok = true;
  entry.text = text_;
  entry.record = record_;
  emit_(std::move(entry));
}

}  // namespace mirto::api
