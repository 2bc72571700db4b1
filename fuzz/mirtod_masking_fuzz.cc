// What mirtod shows of a request, on any bytes: the first byte is a command code, the rest a
// parameter line (and, as bytes, the data of a request block of that code). Properties:
// - the shown line is empty only for an empty line, starts with "***", and holds every field
//   after the first exactly as the line has it; hiding it again changes nothing;
// - in the shown request block the first field's bytes and the check byte are "***", every other
//   byte is its own hex, in order;
// - the log line that lists the block's data bytes lists none of the first field's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "masking.h"
#include "result_json.h"
#include "support/fuzz_check.h"

namespace {

std::vector<std::string> FieldsAfterFirst(std::string_view line) {
  std::vector<std::string> fields;
  line.remove_prefix(mirto::NextField(line).used);
  while (!line.empty()) {
    mirto::LineField next = mirto::NextField(line);
    line.remove_prefix(next.used);
    fields.push_back(std::move(next.field));
  }
  while (!fields.empty() && fields.back().empty()) fields.pop_back();  // an empty last field is none
  return fields;
}

std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    tokens.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t code = data[0];
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string shown = mirto::daemon::HiddenLine(line);
  MIRTO_FUZZ_CHECK(shown.empty() == line.empty());
  if (!line.empty()) {
    MIRTO_FUZZ_CHECK(shown.starts_with("***"));
    MIRTO_FUZZ_CHECK(FieldsAfterFirst(shown) == FieldsAfterFirst(line));
    MIRTO_FUZZ_CHECK(mirto::daemon::HiddenLine(shown) == shown);
  }

  // A request block: STX, count, code, the line's bytes as data, a check byte.
  mirto::LogEntry block;
  block.kind = mirto::LogEntry::Kind::RequestBlock;
  block.code = code;
  block.record = 1;
  block.bytes = {0x02, static_cast<std::uint8_t>(line.size() + 1), code};
  block.bytes.insert(block.bytes.end(), line.begin(), line.end());
  block.bytes.push_back(0x5A);
  std::string listed = "data:";
  for (const char c : line) listed += (listed.size() > 5 ? ", " : " ") + std::to_string(static_cast<std::uint8_t>(c));
  mirto::LogEntry data_line;
  data_line.kind = mirto::LogEntry::Kind::Event;
  data_line.text = listed;
  data_line.record = 1;
  const nlohmann::ordered_json trace = mirto::daemon::HiddenTrace({data_line, block});
  MIRTO_FUZZ_CHECK(trace.size() == 2);

  const auto info = mirto::Code(code);
  const std::size_t width = info && !info->request.empty() ? static_cast<std::size_t>(info->request.front().width) : 0;
  const std::vector<std::string> tokens = Tokens(trace[1]["bytes"].get<std::string>());
  const std::vector<std::uint8_t>& b = block.bytes;
  if (width == 0 || line.empty()) {
    MIRTO_FUZZ_CHECK(tokens.size() == b.size());
    return 0;
  }
  const std::size_t hidden = std::min(width, line.size());
  MIRTO_FUZZ_CHECK(tokens.size() == b.size() - hidden + 1);
  MIRTO_FUZZ_CHECK(tokens[3] == "***" && tokens.back() == "***");
  for (std::size_t i = 0; i < 3; ++i) MIRTO_FUZZ_CHECK(tokens[i] == mirto::apps::HexCode(b[i]));
  for (std::size_t i = 3 + hidden; i + 1 < b.size(); ++i) {
    MIRTO_FUZZ_CHECK(tokens[i - hidden + 1] == mirto::apps::HexCode(b[i]));
  }
  const std::string text = trace[0]["text"].get<std::string>();
  MIRTO_FUZZ_CHECK(text.starts_with("data: ***"));
  return 0;
}
