// The code page conversions for callers: the platform's own, under the API's names.
#include "mirto/mirto.hpp"
#include "platform/cp866_utf8.h"

namespace mirto {

std::string Cp866ToUtf8(std::string_view cp866) { return platform::Cp866ToUtf8(cp866); }

std::string Utf8ToCp866(std::string_view utf8, char mark) { return platform::Utf8ToCp866Marked(utf8, mark); }

std::optional<std::size_t> InvalidUtf8At(std::string_view text) { return platform::InvalidUtf8At(text); }

}  // namespace mirto
