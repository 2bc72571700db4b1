#include "codec/answer_decoding.h"

#include <algorithm>
#include <array>

#include "codec/answer_tables.h"
#include "codec/code_pages.h"
#include "codec/hex_digits.h"
#include "codec/text_round_trip.h"

namespace mirto::codec {

namespace {

constexpr std::size_t kMaxText = 255;
constexpr std::size_t kMaxNumberWidth = 8;
constexpr std::size_t kFirstDataByte = 3;
constexpr std::uint64_t kEighteenDigitLimit = 1'000'000'000'000'000'000ULL;  // 10^18

// Bytes past the answer's count N still hold the request (or whatever the frame held before):
// they read as 0, so none of them can ever show up in an answer line. Beyond byte 255 is past
// N too, so no read leaves the frame, whatever width a malformed answer asks for.
std::uint8_t AnswerByte(const link::Frame& frame, std::size_t i) {
  return i <= frame[0] ? frame[i] : 0;
}

void AppendCut(std::string& text, std::string_view more) {
  text.append(more.substr(0, kMaxText - std::min(kMaxText, text.size())));
}

// Decimal, at most 18 significant digits: a magnitude of 10^18 or more (19 digits) is rounded
// at its last digit, a half away from zero, and that digit is written as 0.
std::string FormatNumber(std::int64_t value) {
  const bool negative = value < 0;
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  if (magnitude >= kEighteenDigitLimit) magnitude = (magnitude + 5) / 10 * 10;  // < 2^64: at most 2^63 + 5
  std::array<char, 21> digits{};
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::string text = negative ? "-" : "";
  while (n > 0) text.push_back(digits[--n]);
  return text;
}

bool AllBytesFF(const link::Frame& frame, std::size_t first, std::size_t width) {
  for (std::size_t j = 0; j < width; ++j) {
    if (AnswerByte(frame, first + j) != 0xFF) return false;
  }
  return true;
}

std::string CharacterPair(const link::Frame& frame, std::size_t first) {
  return {AnswerCharacter(AnswerByte(frame, first)), '.', AnswerCharacter(AnswerByte(frame, first + 1))};
}

}  // namespace

namespace {

// A field of `width` bytes from `first` by the width rule: 0..8 a number, 9..255 a text.
AnswerValue DecodeValue(const link::Frame& frame, std::size_t first, std::size_t width) {
  if (first >= frame.size()) first = frame.size();  // wholly outside: every byte reads as 0
  AnswerValue value;
  if (width <= kMaxNumberWidth) {
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < width; ++j) bits |= std::uint64_t{AnswerByte(frame, first + j)} << (8 * j);
    value.number = static_cast<std::int64_t>(bits);  // only a width of 8 can be negative
    return value;
  }
  value.kind = AnswerValue::Kind::Text;
  std::string text;
  for (std::size_t j = 0; j < width; ++j) {
    const std::uint8_t b = AnswerByte(frame, first + j);
    if (b == 0) break;  // at the latest just past N
    text.push_back(AnswerCharacter(b));
  }
  value.text = FromDeviceText(text);
  return value;
}

// As the line shows the field: a text with its commas escaped, cut at the line's length.
std::string FormatValue(const AnswerValue& value) {
  switch (value.kind) {
    case AnswerValue::Kind::Number:
      return FormatNumber(value.number);
    case AnswerValue::Kind::Empty:
      return {};
    case AnswerValue::Kind::Pair:
      return value.text;
    case AnswerValue::Kind::Text:
      break;
  }
  std::string text;
  for (const char c : value.text) AppendCut(text, c == ',' ? std::string_view("/,") : std::string_view(&c, 1));
  return text;
}

}  // namespace

std::string DecodeField(const link::Frame& frame, std::size_t first, std::size_t width) {
  return FormatValue(DecodeValue(frame, first, width));
}

DecodedAnswer DecodeAnswer(const link::Frame& frame, std::uint8_t& field_structure) {
  DecodedAnswer answer{AnswerByte(frame, 1), AnswerByte(frame, 2), {}};
  const std::size_t n = frame[0];
  if (n <= 2) return answer;
  const std::uint8_t code = frame[1];

  answer.fields.reserve(AnswerLayout(code).size());
  std::size_t position = kFirstDataByte;
  std::size_t size = 0;  // S of layout 0x2E
  for (const AnswerField& field : AnswerLayout(code)) {
    std::size_t width = field.width;
    switch (field.kind) {
      case SpecialField::kOptional4:
      case SpecialField::kOptional5:
      case SpecialField::kOptional6:
        answer.fields.push_back(AllBytesFF(frame, position, width)
                                    ? AnswerValue{AnswerValue::Kind::Empty, 0, {}}
                                    : DecodeValue(frame, position, width));
        break;
      case SpecialField::kCharacterPair:
        answer.fields.push_back({AnswerValue::Kind::Pair, 0, CharacterPair(frame, position)});
        break;
      case SpecialField::kSizeByte:
        size = AnswerByte(frame, position);
        field_structure = static_cast<std::uint8_t>(size);
        answer.fields.push_back(DecodeValue(frame, position, width));
        break;
      case SpecialField::kSizeWide:
        width = size;
        answer.fields.push_back(DecodeValue(frame, position, width));
        break;
      case SpecialField::kFieldStructureWide:
        width = field_structure;
        answer.fields.push_back(DecodeValue(frame, position, width));
        break;
      case SpecialField::kRestOfAnswer:
        width = n >= position ? n - position + 1 : 0;  // nothing left: a 0-byte number, "0"
        answer.fields.push_back(DecodeValue(frame, position, width));
        break;
      default:
        answer.fields.push_back(DecodeValue(frame, position, width));
        break;
    }
    position += width;
  }
  return answer;
}

std::string FormatAnswer(const link::Frame& frame, std::uint8_t& field_structure) {
  return FormatAnswer(DecodeAnswer(frame, field_structure));
}

std::string FormatAnswer(const DecodedAnswer& answer) {
  std::string line = HexByte(answer.code);
  line += ',';
  line += HexByte(answer.error_code);
  for (const AnswerValue& value : answer.fields) {
    AppendCut(line, ",");
    AppendCut(line, FormatValue(value));
  }
  return line;
}

}  // namespace mirto::codec
