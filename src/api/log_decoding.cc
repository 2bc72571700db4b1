#include "api/log_decoding.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "api/log_entries.h"
#include "api/path_nul.h"
#include "link/exchange_log.h"

namespace mirto::api {

// A log larger than this is not read whole into memory.
constexpr std::uintmax_t kMaxLogSize = std::uintmax_t{256} * 1024 * 1024;

namespace {

using link::LogLine;
using link::LogLineKind;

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

// The kinds a line is told by, the longer texts before those that begin them ("Приняли ").
inline constexpr LogLineKind kReadOrder[] = {
    LogLineKind::Command,     LogLineKind::Timeout,        LogLineKind::Data,         LogLineKind::Speed,
    LogLineKind::Port,        LogLineKind::CannotOpen,     LogLineKind::SentEnq,      LogLineKind::SendingCommand,
    LogLineKind::AckTimedOut, LogLineKind::ReceivingAnswer, LogLineKind::CheckMatched, LogLineKind::CheckWrong,
    LogLineKind::NotThisCommand, LogLineKind::TimedOut,    LogLineKind::End,          LogLineKind::GotStx,
    LogLineKind::GotCount,    LogLineKind::GotByte,        LogLineKind::GotCheck,     LogLineKind::GotAck,
    LogLineKind::GotNak,      LogLineKind::GotOther,       LogLineKind::Got,
};

// One line of a log file as the exchange put it; a line that is none of its texts is Other.
// `data` keeps Data's bytes.
LogLine LineOf(std::string_view line, std::vector<std::uint8_t>& data) {
  for (const LogLineKind kind : kReadOrder) {
    std::string_view rest = line;
    if (!TakePrefix(rest, link::LogLineText(kind))) continue;
    if (kind == LogLineKind::Data) {
      data = ByteList(rest).value_or(std::vector<std::uint8_t>{});
      return LogLine{kind, std::nullopt, data, line};
    }
    if (link::HasNumber(kind)) return LogLine{kind, ByteValue(rest), {}, line};
    if (rest.empty()) return LogLine{kind, std::nullopt, {}, line};
  }
  return LogLine{LogLineKind::Other, std::nullopt, {}, line};
}

void ReadLine(std::string_view line, LogEntryBuilder& builder) {
  if (line.empty()) return;
  std::vector<std::uint8_t> data;
  // The wait for the request's ACK is written without a line end; what came next shares it.
  std::string_view rest = line;
  if (TakePrefix(rest, link::kLogAwaitingAck)) {
    builder.Add(LogLine{LogLineKind::AwaitingAck, std::nullopt, {}, link::kLogAwaitingAck});
    if (rest.empty()) return;
    line = rest;
  }
  builder.Add(LineOf(line, data));
}

}  // namespace

std::vector<LogEntry> DecodeLogText(std::string_view log) {
  std::vector<LogEntry> entries;
  LogEntryBuilder builder([&entries](LogEntry entry) { entries.push_back(std::move(entry)); });
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ReadLine(line, builder);
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  builder.Finish();
  return entries;
}

}  // namespace mirto::api

namespace mirto {

std::variant<std::vector<LogEntry>, std::string> DecodeLog(const std::string& path) {
  if (api::HoldsNul(path)) return std::string("the path holds a NUL character");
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
