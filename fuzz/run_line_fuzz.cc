// `mirtoctl run` input on any bytes: the line splitter, fed the bytes whole and a few at a time,
// then each line through the parser of both line forms, in both encodings.
// Input: byte 0 picks the chunk size 1..16 and the line limit 1..64 (small, so long lines are
// met); the rest is standard input.
// Properties:
// - the splitter gives the same lines however the bytes arrive, numbered 1, 2, ...; no kept line
//   is over the limit or holds an LF, and a too-long line keeps nothing;
// - a parsed line has a field number of 0 or more, a text-form command gives valid UTF-8 in
//   either encoding, a JSON-form command has its fields as valid UTF-8 without NUL;
// - a refusal's message is valid UTF-8 without control bytes, whatever the line held;
// - nothing crashes, leaks or throws out of the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "input_lines.h"
#include "run_line.h"
#include "support/fuzz_check.h"
#include "text_encoding.h"

namespace {

using mirto::ctl::InputLine;
using mirto::ctl::LineSplitter;

struct Seen {
  std::string text;
  bool too_long;
  std::uint64_t length;
};

std::vector<Seen> Split(std::string_view bytes, std::size_t chunk, std::size_t limit) {
  std::vector<Seen> seen;
  LineSplitter lines(limit);
  const auto sink = [&](const InputLine& line) {
    MIRTO_FUZZ_CHECK(line.number == seen.size() + 1);
    MIRTO_FUZZ_CHECK(line.text.size() <= limit);
    MIRTO_FUZZ_CHECK(line.text.find('\n') == std::string::npos);
    MIRTO_FUZZ_CHECK(!line.too_long || line.text.empty());
    MIRTO_FUZZ_CHECK(line.too_long == (line.length > limit));
    seen.push_back({line.text, line.too_long, line.length});
  };
  for (std::size_t at = 0; at < bytes.size(); at += chunk) lines.Feed(bytes.substr(at, chunk), sink);
  lines.Finish(sink);
  return seen;
}

void CheckParse(const std::string& line, mirto::ctl::TextEncoding encoding) {
  std::variant<mirto::ctl::RunCommand, mirto::ctl::LineError> parsed = mirto::ctl::ParseRunLine(line, encoding);
  if (const auto* error = std::get_if<mirto::ctl::LineError>(&parsed)) {
    MIRTO_FUZZ_CHECK(error->field >= 0);
    MIRTO_FUZZ_CHECK(!error->message.empty());
    // The input is shown escaped: the message is UTF-8 and holds no control byte.
    MIRTO_FUZZ_CHECK(!mirto::ctl::InvalidUtf8At(error->message).has_value());
    for (const char c : error->message) MIRTO_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    return;
  }
  const auto& command = std::get<mirto::ctl::RunCommand>(parsed);
  MIRTO_FUZZ_CHECK(!mirto::ctl::InvalidUtf8At(command.line).has_value());
  MIRTO_FUZZ_CHECK(command.line.find('\0') == std::string::npos);
  for (const std::string& field : command.fields) {
    MIRTO_FUZZ_CHECK(!mirto::ctl::InvalidUtf8At(field).has_value());
    MIRTO_FUZZ_CHECK(field.find('\0') == std::string::npos);
  }
  MIRTO_FUZZ_CHECK(command.json || command.fields.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  const std::size_t limit = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<Seen> whole = Split(bytes, bytes.size() + 1, limit);
  const std::vector<Seen> chunked = Split(bytes, chunk, limit);
  MIRTO_FUZZ_CHECK(whole.size() == chunked.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    MIRTO_FUZZ_CHECK(whole[i].text == chunked[i].text && whole[i].too_long == chunked[i].too_long &&
                     whole[i].length == chunked[i].length);
  }

  // The parser on the lines of the usual limit, so long JSON is met too.
  LineSplitter lines;
  const auto parse = [](const InputLine& line) {
    if (line.too_long) return;
    CheckParse(line.text, mirto::ctl::TextEncoding::Utf8);
    CheckParse(line.text, mirto::ctl::TextEncoding::Cp866);
  };
  lines.Feed(bytes, parse);
  lines.Finish(parse);
  return 0;
}
