// The text-line rule on any bytes: a LineScanner fed the whole input, one fed the same bytes a
// few at a time (as the reader gets them from read(2)), and TextReader on a file holding them.
// Input: byte 0 picks the chunk size 1..16 and the line limit (255, or a small one so that cuts
// are frequent), the rest are the file's bytes.
// Properties:
// - the scanner never takes more bytes than it was given, and the reading always ends;
// - no line is over the limit, none holds a CR or a Ctrl-Z; a line marked cut has the limit's length;
// - fed in chunks, the scanner gives exactly the lines (and cut marks) it gives on the whole text;
// - TextReader gives those lines and marks too.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/text_file.h"
#include "support/fuzz_check.h"
#include "support/private_dir.h"

namespace {

using mirto::files::LineScanner;

struct ScannedLine {
  std::string text;
  bool cut = false;
  bool operator==(const ScannedLine&) const = default;
};

void CheckLine(const ScannedLine& line, std::size_t limit) {
  MIRTO_FUZZ_CHECK(line.text.size() <= limit);
  MIRTO_FUZZ_CHECK(!line.cut || line.text.size() == limit);
  MIRTO_FUZZ_CHECK(line.text.find('\r') == std::string::npos);
  MIRTO_FUZZ_CHECK(line.text.find('\x1A') == std::string::npos);
}

std::vector<ScannedLine> Scan(std::string_view bytes, std::size_t chunk, std::size_t limit) {
  LineScanner scanner(limit);
  std::vector<ScannedLine> lines;
  std::size_t pos = 0;
  while (true) {
    if (scanner.HasLine()) {
      std::string text = scanner.TakeLine();
      lines.push_back({std::move(text), scanner.LastLineCut()});
      CheckLine(lines.back(), limit);
      MIRTO_FUZZ_CHECK(lines.size() <= bytes.size() + 1);
      continue;
    }
    if (scanner.EndOfText()) break;
    if (pos == bytes.size()) {
      scanner.Finish();
      continue;
    }
    const std::string_view piece = bytes.substr(pos, std::min(chunk, bytes.size() - pos));
    const std::size_t used = scanner.Feed(piece);
    MIRTO_FUZZ_CHECK(used <= piece.size());
    // Taking nothing is only right when the text ended there or a line is complete.
    MIRTO_FUZZ_CHECK(used > 0 || scanner.EndOfText() || scanner.HasLine());
    pos += used;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  const std::size_t limit = (data[0] & 0x80) != 0 ? 1 + (data[0] >> 4) % 8 : mirto::files::kMaxTextLength;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<ScannedLine> whole = Scan(bytes, bytes.size() + 1, limit);
  MIRTO_FUZZ_CHECK(whole == Scan(bytes, chunk, limit));

  const std::string path = (mirto::fuzz::PrivateDir() / "in.dat").string();
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto opened = mirto::files::TextReader::TryOpen(path, limit);
  MIRTO_FUZZ_CHECK(std::holds_alternative<std::optional<mirto::files::TextReader>>(opened));
  std::optional<mirto::files::TextReader>& reader = std::get<std::optional<mirto::files::TextReader>>(opened);
  MIRTO_FUZZ_CHECK(reader.has_value());
  std::vector<ScannedLine> lines;
  while (!reader->AtEnd()) {
    MIRTO_FUZZ_CHECK(lines.size() < whole.size());
    std::string text = reader->ReadLine();
    lines.push_back({std::move(text), reader->LastLineCut()});
  }
  MIRTO_FUZZ_CHECK(!reader->Failure().has_value());
  MIRTO_FUZZ_CHECK(!reader->TryClose().has_value());
  MIRTO_FUZZ_CHECK(lines == whole);
  return 0;
}
