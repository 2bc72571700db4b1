#include "shown_text.h"

#include <cstddef>
#include <optional>

#include "mirto/mirto.hpp"

namespace mirto::apps {
namespace {

// Appends `text` up to `limit` bytes, a character the limit cuts left out; control bytes and
// bytes that are not UTF-8 (and, when quoting, '"' and '\') as \xNN. Where it stopped.
std::size_t AppendEscaped(std::string_view text, std::size_t limit, bool quoting, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  while (at < text.size() && at < limit) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (byte >= 0xF0) length = 4;
    else if (byte >= 0xE0) length = 3;
    else if (byte >= 0xC0) length = 2;
    // Judged on the whole text, so that a character the limit cuts is left out, not escaped.
    const std::optional<std::size_t> bad = byte < 0x80 ? std::nullopt : InvalidUtf8At(text.substr(at, length));
    if (byte < 0x20 || byte == 0x7F || (quoting && (byte == '"' || byte == '\\')) || bad) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
      ++at;
      continue;
    }
    if (at + length > limit) break;
    out.append(text.substr(at, length));
    at += length;
  }
  return at;
}

}  // namespace

std::string Shown(std::string_view text) {
  constexpr std::size_t kShownBytes = 40;
  std::string out = "\"";
  const std::size_t end = AppendEscaped(text, kShownBytes, true, out);
  out += '"';
  if (end < text.size()) out += "...";
  return out;
}

std::string Escaped(std::string_view text) {
  std::string out;
  (void)AppendEscaped(text, text.size(), false, out);
  return out;
}

}  // namespace mirto::apps
