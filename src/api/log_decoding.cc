#include "api/log_decoding.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "codec/request_tables.h"
#include "link/exchange.h"
#include "link/exchange_log.h"
#include "platform/cp866_utf8.h"

namespace mirto::api {

// A log larger than this is not read whole into memory.
constexpr std::uintmax_t kMaxLogSize = std::uintmax_t{256} * 1024 * 1024;

namespace {

using Direction = LogEntry::Direction;
using Kind = LogEntry::Kind;

bool TakePrefix(std::string_view& line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) return false;
  line.remove_prefix(prefix.size());
  return true;
}

// A decimal number 0..255 and nothing after it.
std::optional<std::uint8_t> ByteValue(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// "1, 2, 3" -> the bytes; nothing when any item is no byte.
std::optional<std::vector<std::uint8_t>> ByteList(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  while (!text.empty()) {
    const std::size_t comma = text.find(", ");
    const auto value = ByteValue(text.substr(0, comma));
    if (!value) return std::nullopt;
    bytes.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 2);
  }
  return bytes;
}

class LogReader {
 public:
  std::vector<LogEntry> Take() {
    FlushAnswer();
    return std::move(entries_);
  }

  void Read(std::string_view line) {
    if (line.empty()) return;
    text_ = platform::Cp866ToUtf8(line);
    std::string_view rest = line;
    // The wait for the request's ACK is written without a line end; what came next shares it.
    if (TakePrefix(rest, link::kLogAwaitingAck)) {
      if (rest.empty()) return;
      text_ = platform::Cp866ToUtf8(rest);
      line = rest;
    }
    if (ReadAnswerPart(rest)) return;
    FlushAnswer();
    ReadOther(line);
  }

 private:
  // The lines of an answer block, gathered until its check byte.
  bool ReadAnswerPart(std::string_view rest) {
    if (TakePrefix(rest, link::kLogGotStx)) {
      FlushAnswer();
      answer_ = LogEntry{Direction::FromRegister, Kind::AnswerBlock, {link::kStx}, {}, {}, {}, text_, record_};
      return true;
    }
    if (!answer_) return false;
    std::optional<std::uint8_t> value;
    bool check_byte = false;
    if (TakePrefix(rest, link::kLogGotCount) || TakePrefix(rest, link::kLogGotByte)) {
      value = ByteValue(rest);
    } else if (TakePrefix(rest, link::kLogGotCheck)) {
      value = ByteValue(rest);
      check_byte = true;
    }
    if (!value) return false;
    answer_->bytes.push_back(*value);
    if (check_byte) FinishAnswer();
    return true;
  }

  void FinishAnswer() {
    std::vector<std::uint8_t>& b = answer_->bytes;
    if (b.size() >= 3) {
      std::uint8_t check = 0;
      for (std::size_t i = 1; i + 1 < b.size(); ++i) check ^= b[i];
      answer_->check_ok = check == b.back();
    }
    FlushAnswer();
  }

  void FlushAnswer() {
    if (!answer_) return;
    const std::vector<std::uint8_t>& b = answer_->bytes;
    if (b.size() > 2) answer_->code = b[2];
    if (b.size() > 3) answer_->error_code = b[3];
    entries_.push_back(std::move(*answer_));
    answer_.reset();
  }

  void Add(Direction direction, Kind kind, std::vector<std::uint8_t> bytes = {}) {
    LogEntry entry;
    entry.direction = direction;
    entry.kind = kind;
    entry.bytes = std::move(bytes);
    entry.text = text_;
    entry.record = record_;
    entries_.push_back(std::move(entry));
  }

  void ReadOther(std::string_view line) {
    std::string_view rest = line;
    if (TakePrefix(rest, link::kLogCommand)) {
      ++record_;
      code_ = ByteValue(rest).value_or(0);
      data_.clear();
      Add(Direction::ToRegister, Kind::Event);
      return;
    }
    if (TakePrefix(rest, link::kLogData)) {
      data_ = ByteList(rest).value_or(std::vector<std::uint8_t>{});
      Add(Direction::ToRegister, Kind::Event);
      return;
    }
    if (rest == link::kLogSentEnq) return Add(Direction::ToRegister, Kind::Enq, {link::kEnq});
    if (rest == link::kLogSendingCommand) return AddRequest();
    if (rest == link::kLogCheckMatched) return Add(Direction::ToRegister, Kind::Ack, {link::kAck});
    if (rest == link::kLogCheckWrong) return Add(Direction::ToRegister, Kind::Nak, {link::kNak});
    // A good block that cannot answer the request: refused with NAK all the same.
    if (rest == link::kLogNotThisCommand) return Add(Direction::ToRegister, Kind::Nak, {link::kNak});
    if (TakePrefix(rest, link::kLogGotAck)) return AddReceived(rest, Kind::Ack);
    if (TakePrefix(rest, link::kLogGotNak)) return AddReceived(rest, Kind::Nak);
    if (TakePrefix(rest, link::kLogGotOther)) return AddReceived(rest, Kind::Other);
    if (TakePrefix(rest, link::kLogGot)) {
      const auto value = ByteValue(rest);
      if (value) return AddReceived(rest, *value == link::kNak ? Kind::Nak : *value == link::kAck ? Kind::Ack : Kind::Other);
    }
    Add(Direction::ToRegister, Kind::Event);
  }

  void AddReceived(std::string_view number, Kind kind) {
    const auto value = ByteValue(number);
    if (!value) return Add(Direction::FromRegister, Kind::Event);
    Add(Direction::FromRegister, kind, {*value});
  }

  // The request block as it went on the line, rebuilt from the record's head: the log holds the
  // command code and the data bytes, the count is theirs.
  void AddRequest() {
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
    entries_.push_back(std::move(entry));
  }

  std::vector<LogEntry> entries_;
  std::optional<LogEntry> answer_;
  std::string text_;
  int record_ = 0;
  std::uint8_t code_ = 0;
  std::vector<std::uint8_t> data_;
};

}  // namespace

std::vector<LogEntry> DecodeLogText(std::string_view log) {
  LogReader reader;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    reader.Read(line);
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  return reader.Take();
}

}  // namespace mirto::api

namespace mirto {

std::variant<std::vector<LogEntry>, std::string> DecodeLog(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot open " + path + ": " + std::strerror(errno);
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return "cannot read " + path;
  if (static_cast<std::uintmax_t>(size) > api::kMaxLogSize) return path + " is larger than 256 MiB";
  file.seekg(0);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!file.read(bytes.data(), size)) return "cannot read " + path + ": " + std::strerror(errno);
  return api::DecodeLogText(bytes);
}

}  // namespace mirto
