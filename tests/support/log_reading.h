// Reading an exchange log as the register's side would check it, independent of the library's
// own log reader: its CR LF lines, the numbers on them, and the answer blocks it shows accepted.
// Plain code, no GoogleTest: the fuzz targets use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirto::testing {

// The log's lines without their CR LF; a last line without one is left out.
[[nodiscard]] std::vector<std::string_view> LogLines(const std::string& log);

// The number behind `label` when `line` is `label` and decimal digits.
[[nodiscard]] std::optional<unsigned> NumberAfter(std::string_view line, std::string_view label);

// The answer block whose count line is lines[at], when the log shows it whole with a matching
// check byte: the count, then one entry per byte (a time-out stands for 0), the check byte's
// line and "CRC совпало". The block is count first, without the check byte.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> AcceptedBlockAt(const std::vector<std::string_view>& lines,
                                                                       std::size_t at);

}  // namespace mirto::testing
