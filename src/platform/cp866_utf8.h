// Screen texts are code page 866 inside the driver; a terminal or pipe on Linux mostly wants UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace mirto::platform {

// Bytes 0x00..0x7F pass unchanged; 0x80..0xFF become the Cyrillic letters, box-drawing and other
// characters that code page 866 gives them.
[[nodiscard]] std::string Cp866ToUtf8(std::string_view cp866);

}  // namespace mirto::platform
