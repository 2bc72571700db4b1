// The text-line rule on any bytes: platform::SplitLine on the whole input, SplitLine fed the same
// bytes a few at a time (as the reader gets them from read(2)), and TextReader on a file holding
// them. Input: byte 0 picks the chunk size 1..16, the rest are the file's bytes.
// Properties:
// - every step uses at least one byte (a Ctrl-Z ends the text instead) and no more than it was
//   given, so the reading always ends;
// - no line is over 255 characters, none holds a CR or a Ctrl-Z;
// - fed in chunks, SplitLine gives exactly the lines it gives on the whole text;
// - TextReader gives those lines too (an empty piece before a Ctrl-Z that begins a line is no line).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_file.h"
#include "support/fuzz_check.h"
#include "support/private_dir.h"

namespace {

using mirto::platform::LineSplit;
using mirto::platform::SplitLine;

void CheckLine(const std::string& line) {
  MIRTO_FUZZ_CHECK(line.size() <= mirto::platform::kMaxTextLength);
  MIRTO_FUZZ_CHECK(line.find('\r') == std::string::npos);
  MIRTO_FUZZ_CHECK(line.find('\x1A') == std::string::npos);
}

std::vector<LineSplit> SplitWhole(std::string_view bytes) {
  std::vector<LineSplit> splits;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::optional<LineSplit> split = SplitLine(bytes.substr(pos), true);
    MIRTO_FUZZ_CHECK(split.has_value());
    // Only the Ctrl-Z that ends the text may use nothing (it stays, and so does what follows).
    MIRTO_FUZZ_CHECK(split->used >= 1 || split->end_of_text);
    MIRTO_FUZZ_CHECK(split->used <= bytes.size() - pos);
    CheckLine(split->line);
    pos += split->used;
    splits.push_back(*split);
    if (split->end_of_text) break;
  }
  return splits;
}

std::vector<LineSplit> SplitInChunks(std::string_view bytes, std::size_t chunk) {
  std::vector<LineSplit> splits;
  std::size_t pos = 0;
  std::size_t available = std::min(chunk, bytes.size());
  while (pos < bytes.size()) {
    const bool final_chunk = available == bytes.size();
    std::optional<LineSplit> split = SplitLine(bytes.substr(pos, available - pos), final_chunk);
    if (!split) {
      MIRTO_FUZZ_CHECK(!final_chunk);
      available = std::min(available + chunk, bytes.size());
      continue;
    }
    MIRTO_FUZZ_CHECK(split->used >= 1 || split->end_of_text);
    MIRTO_FUZZ_CHECK(split->used <= available - pos);
    pos += split->used;
    splits.push_back(*split);
    if (split->end_of_text) break;
    if (pos == available && !final_chunk) available = std::min(available + chunk, bytes.size());
  }
  return splits;
}

bool SameSplits(const std::vector<LineSplit>& a, const std::vector<LineSplit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].line != b[i].line || a[i].used != b[i].used || a[i].end_of_text != b[i].end_of_text) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<LineSplit> whole = SplitWhole(bytes);
  MIRTO_FUZZ_CHECK(SameSplits(whole, SplitInChunks(bytes, chunk)));

  const std::string path = (mirto::fuzz::PrivateDir() / "in.dat").string();
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::optional<mirto::platform::TextReader> reader = mirto::platform::TextReader::Open(path);
  MIRTO_FUZZ_CHECK(reader.has_value());
  std::vector<std::string> lines;
  while (!reader->AtEnd()) {
    MIRTO_FUZZ_CHECK(lines.size() < whole.size());
    lines.push_back(reader->ReadLine());
    CheckLine(lines.back());
  }
  reader->Close();
  const bool last_is_empty_before_end =
      !whole.empty() && whole.back().end_of_text && whole.back().used == 0;
  MIRTO_FUZZ_CHECK(lines.size() == whole.size() ||
                   (last_is_empty_before_end && lines.size() + 1 == whole.size()));
  for (std::size_t i = 0; i < lines.size(); ++i) MIRTO_FUZZ_CHECK(lines[i] == whole[i].line);
  return 0;
}
