// What the virtual register knows and answers, without the line: a request frame in, an answer
// frame out. Frames are as the driver holds them: byte 0 the count N, byte 1 the command code,
// in an answer byte 2 the error code.
//
//   0xFC  device type with a text name
//   0x11  full status (dates, counters, a serial number)
//   0x2E  a table field's structure (name, kind, size S at byte 44, minimum, maximum)
//   0x1F  reads a table field's value (S bytes);  0x1E  writes it
//   0x14  sets the register's exchange parameters; they take effect once the exchange is over
//   any other code with a request length: error 0 and zeros in its answer layout
//   a code without a request length: kUnknownCommand
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/frame.h"

namespace mirto::sim {

inline constexpr std::uint8_t kNoError = 0x00;
inline constexpr std::uint8_t kUnknownCommand = 0x01;
inline constexpr std::uint8_t kBadParameter = 0x02;  // no such table, row or field; wrong length; out of range

// The exchange parameters that command 0x14 sets.
struct LineChange {
  std::uint8_t speed_code;
  std::uint8_t timeout_byte;
};

class RegisterModel {
 public:
  RegisterModel();

  // `request` holds count N in byte 0 and the N request bytes after it.
  [[nodiscard]] link::Frame Answer(const link::Frame& request);
  // The answer to 0xFC, also what a register that has an answer waiting at power-on holds.
  [[nodiscard]] link::Frame DeviceTypeAnswer() const;

  // The name in the answer to 0xFC, in code page 866 (empty: the usual one).
  void SetDeviceName(std::string name) { name_ = std::move(name); }

  // Commands that are refused with a given error code, and have no effect.
  void RefuseWith(std::uint8_t code, std::uint8_t error) { refusals_[code] = error; }

  // The parameters of the last accepted 0x14, taken once.
  [[nodiscard]] std::optional<LineChange> TakeLineChange();

 private:
  struct FieldKey {
    std::uint8_t table;
    std::uint16_t row;
    std::uint8_t field;
    auto operator<=>(const FieldKey&) const = default;
  };

  [[nodiscard]] link::Frame FullStatus() const;
  [[nodiscard]] link::Frame FieldStructureAnswer(const link::Frame& request) const;
  [[nodiscard]] link::Frame ReadField(const link::Frame& request) const;
  [[nodiscard]] link::Frame WriteField(const link::Frame& request);
  [[nodiscard]] link::Frame SetExchangeParameters(const link::Frame& request);
  [[nodiscard]] static link::Frame LayoutOfZeros(std::uint8_t code);

  std::map<FieldKey, std::vector<std::uint8_t>> values_;
  std::map<std::uint8_t, std::uint8_t> refusals_;
  std::optional<LineChange> line_change_;
  std::string name_;
};

}  // namespace mirto::sim
