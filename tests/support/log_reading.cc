/*
 * Cuts an exchange log into lines, reads the decimal number behind a fixed label, and uses both to
 * rebuild an answer block from its count line onward. The line views point into the log string, so
 * it must outlive them and stay unchanged.
 */
#include "support/log_reading.h"

#include "link/exchange_log.h"

namespace mirto::testing {

std::vector<std::string_view> LogLines(const std::string& log) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.emplace_back(log.data() + at, end - at);
    at = end + 2;
  }
  return lines;
}

std::optional<unsigned> NumberAfter(std::string_view line, std::string_view label) {
  if (line.substr(0, label.size()) != label) return std::nullopt;
  unsigned value = 0;
  for (const char c : line.substr(label.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

std::optional<std::vector<std::uint8_t>> AcceptedBlockAt(const std::vector<std::string_view>& lines,
                                                         std::size_t at) {
  const auto count = NumberAfter(lines[at], link::kLogGotCount);
  if (!count) return std::nullopt;
  std::vector<std::uint8_t> block = {static_cast<std::uint8_t>(*count)};
  std::size_t j = at + 1;
  // The count itself is already in block, so a count of 3 ends the loop at size 4, with j on the
  // check byte's line.
  for (; j < lines.size() && block.size() <= *count; ++j) {
    if (lines[j] == link::kLogTimedOut) {
      block.push_back(0);
    } else if (const auto b = NumberAfter(lines[j], link::kLogGotByte)) {
      block.push_back(static_cast<std::uint8_t>(*b));
    } else {
      break;
    }
  }
  // A foreign line or an early end of the log leaves block short; j + 1 is tested before the two
  // closing lines are read.
  if (block.size() == *count + 1u && j + 1 < lines.size() && NumberAfter(lines[j], link::kLogGotCheck) &&
      lines[j + 1] == link::kLogCheckMatched) {
    return block;
  }
  return std::nullopt;
}

}  // namespace mirto::testing
