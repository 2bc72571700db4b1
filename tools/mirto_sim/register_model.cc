/*
 * Answers request frames from a small set of table values held in memory. Answer tries the
 * refusals first, then the codec's request lengths, then a handler for the code, and falls back to
 * a zeroed answer. kTables and kFields describe what exists; the constructor gives every described
 * cell an entry in `values_`, and reads and writes accept just the keys found there. A change of
 * exchange parameters is only recorded, for the line side to collect with TakeLineChange once the
 * exchange has ended.
 */
#include "register_model.h"

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "codec/answer_tables.h"
#include "codec/command_codes.h"
#include "codec/code_pages.h"
#include "codec/request_tables.h"
#include "mirto/mirto.hpp"

namespace mirto::sim {
namespace {

// A few register tables, enough for the field-structure pre-query and the FieldStructure size
// to be exercised with number fields of several widths and text fields.
struct TableRow {
  std::uint8_t number;
  // Rows are numbered from 1 up to this count.
  std::uint16_t rows;
  const char* name;
};
inline constexpr TableRow kTables[] = {
    {1, 1, "\x90\xA5\xA6\xA8\xAC \xE0\xA0\xA1\xAE\xE2\xEB"},                        // Режим работы
    {2, 30, "\x8A\xA0\xE1\xE1\xA8\xE0\xEB"},                                          // Кассиры
    {3, 4, "\x87\xA0\xA3\xAE\xAB\xAE\xA2\xAE\xAA \xE7\xA5\xAA\xA0"},                  // Заголовок чека
    {4, 4, "\x8D\xA0\xAB\xAE\xA3\xA8"},                                               // Налоги
};

// The values go out as they are in byte 43 of the field-structure answer.
enum class FieldKind : std::uint8_t { Number = 0, Text = 1 };

// Table  Field  Name                                Kind     Size  Minimum  Maximum
struct FieldRow {
  std::uint8_t table;
  std::uint8_t field;
  const char* name;
  FieldKind kind;
  // Bytes that a value takes, both in `values_` and in the frames.
  std::uint8_t size;
  // Inclusive bounds of a number, each sent in `size` bytes, so the maximum must fit: 9999999999
  // needs 5 bytes, as 4 end at 4294967295. Text rows leave both at 0, and writes do not check
  // them.
  std::uint64_t minimum;
  std::uint64_t maximum;
};
inline constexpr FieldRow kFields[] = {
    {1, 1, "\x8D\xAE\xAC\xA5\xE0 \xA2 \xA7\xA0\xAB\xA5", FieldKind::Number, 1, 1, 99},  // Номер в зале
    {1, 2, "\x8F\xA5\xE7\xA0\xE2\xEC \xE0\xA5\xAA\xAB\xA0\xAC\xAD\xAE\xA3\xAE \xE2\xA5\xAA\xE1\xE2\xA0",  // Печать рекламного текста
     FieldKind::Number, 1, 0, 1},
    {1, 3, "\x91\xE3\xAC\xAC\xA0 \xAB\xA8\xAC\xA8\xE2\xA0", FieldKind::Number, 5, 0, 9999999999},  // Сумма лимита
    {2, 1, "\x8F\xA0\xE0\xAE\xAB\xEC", FieldKind::Number, 4, 0, 99999999},          // Пароль
    {2, 2, "\x88\xAC\xEF", FieldKind::Text, 21, 0, 0},                               // Имя
    {3, 1, "\x91\xE2\xE0\xAE\xAA\xA0", FieldKind::Text, 40, 0, 0},                  // Строка
    {4, 1, "\x91\xE2\xA0\xA2\xAA\xA0", FieldKind::Number, 2, 0, 9999},              // Ставка
    {4, 2, "\x8D\xA0\xA7\xA2\xA0\xAD\xA8\xA5", FieldKind::Text, 10, 0, 0},          // Название
};

// Runs at compile time, so a bad row stops the build. The constructor relies on this: it uses the
// result of FindTable for every field's table.
constexpr bool FieldsBelongToTables() {
  for (const FieldRow& f : kFields) {
    bool found = false;
    for (const TableRow& t : kTables) found = found || t.number == f.table;
    if (!found) return false;
    // Text takes 9 bytes or more and a number fewer: the 10-byte text passes, a 9-byte number
    // would not. This also keeps numbers within 64 bits.
    if ((f.kind == FieldKind::Text) != (f.size >= 9)) return false;  // the driver's width rule
  }
  return true;
}
static_assert(FieldsBelongToTables(), "every field lies in a listed table, and its kind follows its size");

constexpr char kDeviceName[] =
    "\x82\xA8\xE0\xE2\xE3\xA0\xAB\xEC\xAD\xEB\xA9 \xE0\xA5\xA3\xA8\xE1\xE2\xE0\xA0\xE2\xAE\xE0";  // Виртуальный регистратор

const TableRow* FindTable(std::uint8_t table) {
  for (const TableRow& t : kTables) {
    if (t.number == table) return &t;
  }
  return nullptr;
}

// Null for an unlisted pair, which the callers answer with kBadParameter.
const FieldRow* FindField(std::uint8_t table, std::uint8_t field) {
  for (const FieldRow& f : kFields) {
    if (f.table == table && f.field == field) return &f;
  }
  return nullptr;
}

// The rest of the frame starts as zeros, so the handlers set only what differs. `count` leaves
// itself out: 2 covers just the code and the error.
link::Frame Header(std::uint8_t count, std::uint8_t code, std::uint8_t error) {
  link::Frame answer{};
  answer[0] = count;
  answer[1] = code;
  answer[2] = error;
  return answer;
}

link::Frame Refusal(std::uint8_t code, std::uint8_t error) { return Header(2, code, error); }

// Low byte first: 2100 is 0x0834 and goes out as 34 08. Writing stops at the end of the frame;
// `width` must not exceed 8, the bytes in `value`.
void PutNumber(link::Frame& frame, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width && at + i < frame.size(); ++i) {
    frame[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// `text` in code page 866; the register keeps and sends Windows-1251.
void PutText(link::Frame& frame, std::size_t at, std::string_view text, std::size_t width) {
  const std::string device = codec::ToDeviceText(text);
  for (std::size_t i = 0; i < width && at + i < frame.size(); ++i) {
    // A short text is filled up with zeros and a long one is cut at `width`.
    frame[at + i] = i < device.size() ? static_cast<std::uint8_t>(device[i]) : 0;
  }
}

// The reverse of PutNumber: 1E 00 gives row 30.
std::uint64_t GetNumber(const link::Frame& frame, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width && at + i < frame.size(); ++i) {
    value |= static_cast<std::uint64_t>(frame[at + i]) << (8 * i);
  }
  return value;
}

// Goes through a scratch frame so that stored text gets the same conversion and padding as text
// put straight into an answer. `width` must not exceed the frame's size.
std::vector<std::uint8_t> TextValue(std::string_view text, std::size_t width) {
  link::Frame scratch{};
  PutText(scratch, 0, text, width);
  return {scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(width)};
}

std::vector<std::uint8_t> NumberValue(std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> bytes(width);
  for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

}  // namespace

// Every row of every field first gets zeros in the field's size, 75 entries in all. WriteField
// copies into these vectors without resizing them, so the widths given below must match kFields.
RegisterModel::RegisterModel() {
  for (const FieldRow& f : kFields) {
    const TableRow* table = FindTable(f.table);
    for (std::uint16_t row = 1; row <= table->rows; ++row) {
      values_[{f.table, row, f.field}] = std::vector<std::uint8_t>(f.size, 0);
    }
  }
  // Zero would lie below this field's minimum of 1.
  values_[{1, 1, 1}] = NumberValue(1, 1);
  for (std::uint16_t row = 1; row <= 30; ++row) values_[{2, row, 1}] = NumberValue(row, 4);
  values_[{2, 1, 2}] = TextValue("\x8A\xA0\xE1\xE1\xA8\xE0 1", 21);               // Кассир 1
  values_[{2, 30, 2}] = TextValue("\x80\xA4\xAC\xA8\xAD\xA8\xE1\xE2\xE0\xA0\xE2\xAE\xE0", 21);  // Администратор
  values_[{3, 1, 1}] = TextValue("\x84\x8E\x81\x90\x8E \x8F\x8E\x86\x80\x8B\x8E\x82\x80\x92\x9C", 40);  // ДОБРО ПОЖАЛОВАТЬ
  values_[{3, 2, 1}] = TextValue("\x82\x88\x90\x92\x93\x80\x8B\x9C\x8D\x9B\x89 \x8C\x80\x83\x80\x87\x88\x8D", 40);  // ВИРТУАЛЬНЫЙ МАГАЗИН
  // 1000000 is 0x0F4240, stored as 40 42 0F 00 00.
  values_[{1, 1, 3}] = NumberValue(1000000, 5);
  values_[{4, 1, 1}] = NumberValue(2000, 2);
  values_[{4, 1, 2}] = TextValue("\x8D\x84\x91 20%", 10);                          // НДС 20%
  values_[{4, 2, 2}] = TextValue("\x81\xA5\xA7 \xAD\xA0\xAB\xAE\xA3\xA0", 10);     // Без налога
}

link::Frame RegisterModel::Answer(const link::Frame& request) {
  const std::uint8_t count = request[0];
  if (count == 0) return Refusal(0x00, kUnknownCommand);  // no command code travelled
  const std::uint8_t code = request[1];
  // Stands before the handlers, so a refused write leaves the value alone, and before the length
  // table, so the chosen error wins even for a code without a request length.
  if (const auto refusal = refusals_.find(code); refusal != refusals_.end()) return Refusal(code, refusal->second);
  if (codec::RequestCountTable[code] == 0) return Refusal(code, kUnknownCommand);
  switch (code) {
    case codec::kDeviceType: return DeviceTypeAnswer();
    case codec::kFullStatus: return FullStatus();
    case codec::kFieldStructureQuery: return FieldStructureAnswer(request);
    case codec::kReadTableField: return ReadField(request);
    case codec::kWriteTableField: return WriteField(request);
    case codec::kChangeExchangeParameters: return SetExchangeParameters(request);
    default: return LayoutOfZeros(code);
  }
}

link::Frame RegisterModel::DeviceTypeAnswer() const {
  const std::string_view name = name_.empty() ? std::string_view(kDeviceName) : std::string_view(name_);
  // The count is one byte and 8 bytes come before the name, which leaves 247 for it. A 9-byte name
  // gives count 17 and fills bytes 9 to 17.
  const std::size_t length = std::min<std::size_t>(name.size(), 255 - 8);
  link::Frame answer = Header(static_cast<std::uint8_t>(8 + length), codec::kDeviceType, kNoError);
  // Bytes 3..8: type, subtype, protocol version and subversion, model, language.
  constexpr std::uint8_t kIdentity[] = {1, 0, 1, 0, 7, 0};
  std::copy(std::begin(kIdentity), std::end(kIdentity), answer.begin() + 3);
  PutText(answer, 9, name, length);
  return answer;
}

// The count of 48 takes in bytes 1 to 48, ending with the six that start at 43. Apart from the
// hall number and the clock the contents are constants, so no request changes them.
link::Frame RegisterModel::FullStatus() const {
  link::Frame answer = Header(48, codec::kFullStatus, kNoError);
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  answer[3] = 30;                        // operator
  answer[4] = '1';                       // firmware version, shown as 1.0
  answer[5] = '0';
  PutNumber(answer, 6, 100, 2);          // firmware build
  answer[8] = 15;                        // firmware date: day, month, year
  answer[9] = 3;
  answer[10] = 24;
  // The constructor made this entry and nothing erases it, so at() finds it. The field is one byte
  // wide, so [0] is the whole value.
  answer[11] = values_.at({1, 1, 1})[0]; // number in the hall, from table 1
  PutNumber(answer, 12, 1, 2);           // current document
  PutNumber(answer, 14, 0, 2);           // flags
  answer[16] = 4;                        // mode: shift closed
  answer[17] = 0;                        // submode
  answer[18] = 1;                        // port
  answer[19] = '1';                      // memory unit's version, 1.0
  answer[20] = '0';
  PutNumber(answer, 21, 100, 2);
  answer[23] = 15;
  answer[24] = 3;
  answer[25] = 24;
  answer[26] = static_cast<std::uint8_t>(local.tm_mday);  // date and time now
  // tm_mon counts from 0 and tm_year from 1900: December is 11 and goes out as 12, the year 2024
  // is 124 and goes out as 24.
  answer[27] = static_cast<std::uint8_t>(local.tm_mon + 1);
  answer[28] = static_cast<std::uint8_t>(local.tm_year % 100);
  answer[29] = static_cast<std::uint8_t>(local.tm_hour);
  answer[30] = static_cast<std::uint8_t>(local.tm_min);
  answer[31] = static_cast<std::uint8_t>(local.tm_sec);
  answer[32] = 0;                        // memory unit's flags
  PutNumber(answer, 33, 12345678, 4);    // serial number
  PutNumber(answer, 37, 0, 2);           // last closed shift
  PutNumber(answer, 39, 2100, 2);        // free records
  answer[41] = 1;                        // registrations made
  answer[42] = 15;                       // registrations left
  PutNumber(answer, 43, 0xFFFFFFFFFFFF, 6);  // tax number: none yet
  return answer;
}

// The code is byte 1 and the password bytes 2 to 5, so the field number is byte 7, and a count
// below 7 does not reach it.
link::Frame RegisterModel::FieldStructureAnswer(const link::Frame& request) const {
  // Request: password (4), table (1), field (1).
  if (request[0] < 7) return Refusal(codec::kFieldStructureQuery, kBadParameter);
  const FieldRow* field = FindField(request[6], request[7]);
  if (field == nullptr) return Refusal(codec::kFieldStructureQuery, kBadParameter);
  const std::size_t size = field->size;
  // The 44 are code, error, 40 bytes of name, kind and size. A 5-byte number gives count 54, with
  // its minimum at 45 to 49 and its maximum at 50 to 54; for text those places stay zero.
  link::Frame answer = Header(static_cast<std::uint8_t>(44 + 2 * size), codec::kFieldStructureQuery, kNoError);
  PutText(answer, 3, field->name, 40);
  answer[43] = static_cast<std::uint8_t>(field->kind);
  answer[44] = field->size;
  if (field->kind == FieldKind::Number) {
    PutNumber(answer, 45, field->minimum, size);
    PutNumber(answer, 45 + size, field->maximum, size);
  }
  return answer;
}

link::Frame RegisterModel::ReadField(const link::Frame& request) const {
  // Request: password (4), table (1), row (2), field (1).
  if (request[0] < 9) return Refusal(codec::kReadTableField, kBadParameter);
  const FieldKey key{request[6], static_cast<std::uint16_t>(GetNumber(request, 7, 2)), request[9]};
  const auto value = values_.find(key);
  // Row 0, a row past the table's end and an unlisted table or field all have no entry, so one
  // lookup refuses them all.
  if (value == values_.end()) return Refusal(codec::kReadTableField, kBadParameter);
  // The value goes out as stored: 5 bytes give count 7 and fill bytes 3 to 7.
  link::Frame answer = Header(static_cast<std::uint8_t>(2 + value->second.size()), codec::kReadTableField, kNoError);
  std::copy(value->second.begin(), value->second.end(), answer.begin() + 3);
  return answer;
}

// All checks come before the copy, so a refused write leaves the old value whole.
link::Frame RegisterModel::WriteField(const link::Frame& request) {
  // Request: password (4), table (1), row (2), field (1), the value in the field's size.
  const FieldKey key{request[6], static_cast<std::uint16_t>(GetNumber(request, 7, 2)), request[9]};
  const auto value = values_.find(key);
  const FieldRow* field = FindField(key.table, key.field);
  if (value == values_.end() || field == nullptr) return Refusal(codec::kWriteTableField, kBadParameter);
  // The length must match exactly: a 4-byte number needs count 13, with its value at bytes 10 to
  // 13.
  if (request[0] != 9 + field->size) return Refusal(codec::kWriteTableField, kBadParameter);
  // Only numbers have bounds. Text is stored byte for byte as it came, without conversion, and
  // ReadField gives the same bytes back.
  if (field->kind == FieldKind::Number) {
    const std::uint64_t number = GetNumber(request, 10, field->size);
    if (number < field->minimum || number > field->maximum) return Refusal(codec::kWriteTableField, kBadParameter);
  }
  std::copy_n(request.begin() + 10, field->size, value->second.begin());
  return Header(2, codec::kWriteTableField, kNoError);
}

link::Frame RegisterModel::SetExchangeParameters(const link::Frame& request) {
  // Request: password (4), port (1), speed code (1), time-out (1).
  if (request[0] < 8) return Refusal(codec::kChangeExchangeParameters, kBadParameter);
  const std::uint8_t speed_code = request[7];
  if (speed_code > kLastSpeedCode) return Refusal(codec::kChangeExchangeParameters, kBadParameter);
  // Only recorded, so that this answer still goes out under the old parameters. A second accepted
  // request before TakeLineChange replaces the first; a refused one leaves it pending.
  line_change_ = LineChange{speed_code, request[8]};
  return Header(2, codec::kChangeExchangeParameters, kNoError);
}

// As long as the codec's own tables make the layout; a rest of the answer (0xB3) is left empty.
link::Frame RegisterModel::LayoutOfZeros(std::uint8_t code) {
  // The 2 stands for code and error, so a layout with no further bytes gives count 2.
  return Header(static_cast<std::uint8_t>(2 + codec::FixedAnswerBytes(code)), code, kNoError);
}

// Clears the record as it hands it over, so that one request switches the line once; empty when
// nothing is pending.
std::optional<LineChange> RegisterModel::TakeLineChange() {
  std::optional<LineChange> change = line_change_;
  line_change_.reset();
  return change;
}

}  // namespace mirto::sim
