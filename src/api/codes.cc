// The command table for callers, generated from the codec's own constexpr tables.
#include <string>
#include <utility>

#include "codec/answer_tables.h"
#include "codec/command_codes.h"
#include "codec/hex_digits.h"
#include "codec/request_encoding.h"
#include "codec/request_tables.h"
#include "mirto/mirto.hpp"

namespace mirto {
namespace {

static_assert(kDeviceTypeCode == codec::kDeviceType, "the API's device-type code is the codec's");

// A wider field counts as text, both in a request's field list and in the layout tokens.
constexpr std::size_t kMaxNumberWidth = 8;

// A number's token is its bare width and a text's has a "t" before it: 4 gives "4", 40 gives
// "t40".
std::string WidthToken(std::size_t width) {
  return (width > kMaxNumberWidth ? "t" : "") + std::to_string(width);
}

std::string SpecialToken(codec::SpecialField field) {
  using F = codec::SpecialField;
  switch (field) {
    case F::kOptional4: return "o4";
    case F::kOptional5: return "o5";
    case F::kOptional6: return "o6";
    case F::kCharacterPair: return "c2";
    case F::kSizeByte: return "s1";
    case F::kSizeWide: return "wS";
    case F::kFieldStructureWide: return "wF";
    case F::kRestOfAnswer: return "rest";
    default: return WidthToken(codec::FixedWidth(field));
  }
}

// Fills both halves of a command's description: the request's fields from the width list, then the
// answer's layout as tokens joined by commas. A command whose answer has no listed fields gets an
// empty layout.
CodeInfo InfoOf(std::uint8_t code) {
  CodeInfo info;
  info.code = code;
  for (const std::uint8_t width : codec::RequestFieldList(code)) {
    info.request.push_back({width, width > kMaxNumberWidth, false});
  }
  // Past the list: 0x1E's value, whose width the register gives.
  while (info.request.size() < codec::RequestFieldCount(code)) info.request.push_back({0, false, true});
  std::string layout;
  auto add = [&layout](const std::string& token) {
    if (!layout.empty()) layout += ',';
    layout += token;
  };
  info.special_layout = codec::HasSpecialLayout(code);
  for (const codec::AnswerField& field : codec::AnswerLayout(code)) {
    add(field.kind == codec::SpecialField::kByWidth ? WidthToken(field.width) : SpecialToken(field.kind));
  }
  info.answer_layout = layout;
  return info;
}

}  // namespace

// The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
// end. Codes with no request are left out, by the same test as in Code.
std::vector<CodeInfo> Codes() {
  std::vector<CodeInfo> codes;
  for (int code = 0; code < 256; ++code) {
    if (codec::RequestCount(static_cast<std::uint8_t>(code)) != 0) codes.push_back(InfoOf(static_cast<std::uint8_t>(code)));
  }
  return codes;
}

std::optional<CodeInfo> Code(std::uint8_t code) {
  if (codec::RequestCount(code) == 0) return std::nullopt;
  return InfoOf(code);
}

// A comma or slash inside a field gets a slash before it, so that it does not read as a separator:
// the fields `5` and `a/b,c` give `5,a//b/,c`. No fields and one empty field both give an empty
// line, which is why Device::Execute counts the fields before it joins them.
std::string LineFromFields(std::span<const std::string> fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    for (const char c : fields[i]) {
      if (c == ',' || c == '/') line += '/';  // the parameter line's escape
      line += c;
    }
  }
  return line;
}

LineField NextField(std::string_view rest) {
  codec::NextFieldResult next = codec::NextField(rest);
  return {std::move(next.field), next.used};
}

int FieldAt(std::string_view line, std::size_t offset) { return codec::FieldAt(line, offset); }

std::optional<std::uint8_t> ParseCommandCode(std::string_view text) { return codec::ParseCommandCode(text); }

const char* Version() { return MIRTO_VERSION_TEXT; }

}  // namespace mirto
