// The strict input rules: a parameter line (code page 866) checked against the request fields of
// its command before anything is sent. The batch run's own rules (unreadable is 0, high bytes
// dropped, cut to width) are what the codec does anyway; these only refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/request_encoding.h"
#include "mirto/mirto.hpp"

namespace mirto::api {

inline constexpr std::size_t kMaxLineLength = 255;  // what one line of in.dat can hold

// The line's fields, escapes resolved, as the codec reads them.
[[nodiscard]] std::vector<std::string> SplitLine(std::string_view line);

using codec::FieldAt;

// Checks the line's shape (no fewer and no more fields than the command takes; `fields_counted`:
// the caller has counted them already) and every field the tables give a width (0x1E's value too
// when `value_width` is given: the size its 0x2E answer reported). A text may hold only
// characters that the register gives back as they are (codec/text_round_trip.h).
[[nodiscard]] std::optional<InputError> CheckStrict(std::uint8_t code, std::string_view line,
                                                   std::optional<std::uint8_t> value_width,
                                                   bool fields_counted = false);

// Only 0x1E's value, once the register has said how wide it is.
[[nodiscard]] std::optional<InputError> CheckTableValue(std::string_view line, std::uint8_t value_width);

// A field value as it reads in a message: UTF-8, control bytes shown as \xNN.
[[nodiscard]] std::string Shown(std::string_view cp866);

}  // namespace mirto::api
