#include "masking.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "result_json.h"
#include "trace_json.h"

namespace mirto::daemon {
namespace {

// A request block is STX, the count, the code, the fields' bytes, the check byte.
constexpr std::size_t kFirstFieldByte = 3;

// How many bytes of a request block of `code` hold its first field; 0 when it has none.
std::size_t FirstFieldWidth(std::uint8_t code) {
  const std::optional<CodeInfo> info = Code(code);
  if (!info || info->request.empty()) return 0;
  return static_cast<std::size_t>(info->request.front().width);
}

// The data bytes of a request block (after the code, before the check byte).
std::vector<std::uint8_t> DataBytes(const LogEntry& block) {
  if (block.bytes.size() <= kFirstFieldByte + 1) return {};
  return {block.bytes.begin() + kFirstFieldByte, block.bytes.end() - 1};
}

// "STX count code *** rest *** ": the field's bytes as one "***", the check byte as another.
std::string HiddenBlockBytes(const LogEntry& block) {
  const std::size_t width = block.code ? FirstFieldWidth(*block.code) : 0;
  const std::vector<std::uint8_t>& b = block.bytes;
  if (width == 0 || b.size() <= kFirstFieldByte + 1) return apps::HexBytes(b);
  std::string text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const bool in_field = i >= kFirstFieldByte && i < kFirstFieldByte + width && i + 1 < b.size();
    if (in_field && i > kFirstFieldByte) continue;
    if (!text.empty()) text += ' ';
    text += in_field || i + 1 == b.size() ? std::string(kHidden) : apps::HexCode(b[i]);
  }
  return text;
}

// The exchange log lists the data bytes in decimal, "label: 30, 0, 0, 0", before the block.
std::string DecimalList(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (!text.empty()) text += ", ";
    text += std::to_string(bytes[i]);
  }
  return text;
}

std::string HiddenDataLine(const std::string& text, const LogEntry& block) {
  const std::size_t width = block.code ? FirstFieldWidth(*block.code) : 0;
  const std::vector<std::uint8_t> data = DataBytes(block);
  if (width == 0 || data.empty()) return text;
  const std::string listed = ": " + DecimalList(data, 0);
  if (!text.ends_with(listed)) return text;
  const std::string rest = DecimalList(data, width);
  return text.substr(0, text.size() - listed.size()) + ": " + kHidden + (rest.empty() ? "" : ", " + rest);
}

}  // namespace

std::string HiddenLine(std::string_view line) {
  if (line.empty()) return {};
  // A comma that ends the line ends an empty last field, which reads as no field: "***" says as much.
  const LineField first = NextField(line);
  if (first.used >= line.size()) return kHidden;
  return std::string(kHidden) + "," + std::string(line.substr(first.used));
}

std::string HiddenRefusal(const InputError& refused) {
  if (refused.field != 1) return refused.message;
  const auto open = refused.message.find('"');
  const auto close = refused.message.rfind('"');
  if (open == std::string::npos || close == open) return refused.message;
  return refused.message.substr(0, open + 1) + kHidden + refused.message.substr(close);
}

nlohmann::ordered_json HiddenTrace(const std::vector<LogEntry>& entries) {
  // The log lists a record's data bytes before its request block: find each record's block first.
  std::map<int, const LogEntry*> blocks;
  for (const LogEntry& e : entries) {
    if (e.kind == LogEntry::Kind::RequestBlock) blocks.emplace(e.record, &e);
  }
  nlohmann::ordered_json trace = nlohmann::ordered_json::array();
  for (const LogEntry& e : entries) {
    nlohmann::ordered_json item = apps::TraceEntryJson(e);
    if (e.kind == LogEntry::Kind::RequestBlock) item["bytes"] = HiddenBlockBytes(e);
    if (const auto block = blocks.find(e.record); e.kind == LogEntry::Kind::Event && block != blocks.end()) {
      item["text"] = HiddenDataLine(e.text, *block->second);
    }
    trace.push_back(std::move(item));
  }
  return trace;
}

}  // namespace mirto::daemon
