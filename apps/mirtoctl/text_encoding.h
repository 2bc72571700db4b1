// The encodings mirtoctl speaks on its standard streams and arguments. The library takes and gives
// UTF-8; a till whose terminal or files are in code page 866 converts here, at the edge.
//   InvalidUtf8At(text)        nothing when `text` is well-formed UTF-8, else the offset of the
//                              first byte that is not (shortest forms only, no surrogates)
//   Cp866ToUtf8 / Utf8ToCp866  whole texts; a character code page 866 lacks becomes "?"
//   EncodingOfLocale()         the encoding of LC_CTYPE: code page 866 on an IBM866 locale,
//                              UTF-8 on every other
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mirto/mirto.hpp"

namespace mirto::ctl {

// The library's own choice of the two.
using TextEncoding = mirto::TextEncoding;

[[nodiscard]] std::optional<std::size_t> InvalidUtf8At(std::string_view text);
[[nodiscard]] std::string Cp866ToUtf8(std::string_view cp866);
[[nodiscard]] std::string Utf8ToCp866(std::string_view utf8);

// The text as UTF-8 from the given encoding, and back.
[[nodiscard]] std::string ToUtf8(std::string_view text, TextEncoding encoding);
[[nodiscard]] std::string FromUtf8(std::string_view utf8, TextEncoding encoding);

// Reads LC_CTYPE from the environment (setlocale must have run).
[[nodiscard]] TextEncoding EncodingOfLocale();

}  // namespace mirto::ctl
