// Screen texts are code page 866 inside the driver; a terminal or pipe on Linux mostly wants UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirto::platform {

// Bytes 0x00..0x7F pass unchanged; 0x80..0xFF become the Cyrillic letters, box-drawing and other
// characters that code page 866 gives them.
[[nodiscard]] std::string Cp866ToUtf8(std::string_view cp866);

// Where UTF-8 text cannot become code page 866: at byte `offset`, either no valid UTF-8
// (`code_point` 0) or a character that the code page has no byte for.
struct Utf8Failure {
  std::size_t offset = 0;
  char32_t code_point = 0;
};
// The inverse of Cp866ToUtf8, for every character the code page holds.
[[nodiscard]] std::variant<std::string, Utf8Failure> Utf8ToCp866(std::string_view utf8);
// The same for any text: each byte that is no valid UTF-8, and each character the code page
// lacks, becomes `mark`.
[[nodiscard]] std::string Utf8ToCp866Marked(std::string_view utf8, char mark);

// Nothing when `text` is well-formed UTF-8 (shortest forms, no surrogates), else the offset of
// the first byte that is not.
[[nodiscard]] std::optional<std::size_t> InvalidUtf8At(std::string_view text);

}  // namespace mirto::platform
