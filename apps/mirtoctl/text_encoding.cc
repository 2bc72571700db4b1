/*
 * Converts text between UTF-8, which the library works in, and the encoding of the standard
 * streams, and copies it unchanged when both are UTF-8.
 */
#include "text_encoding.h"

#include <langinfo.h>

#include <string_view>

#include "mirto/mirto.hpp"

namespace mirto::ctl {

std::optional<std::size_t> InvalidUtf8At(std::string_view text) { return mirto::InvalidUtf8At(text); }

std::string Cp866ToUtf8(std::string_view cp866) { return mirto::Cp866ToUtf8(cp866); }

std::string Utf8ToCp866(std::string_view utf8) { return mirto::Utf8ToCp866(utf8, '?'); }

std::string ToUtf8(std::string_view text, TextEncoding encoding) {
  return encoding == TextEncoding::Cp866 ? Cp866ToUtf8(text) : std::string(text);
}

std::string FromUtf8(std::string_view utf8, TextEncoding encoding) {
  return encoding == TextEncoding::Cp866 ? Utf8ToCp866(utf8) : std::string(utf8);
}

TextEncoding EncodingOfLocale() {
  // Before setlocale has run this is the codeset of the "C" locale, and code page 866 text would
  // pass through as UTF-8.
  const std::string_view codeset = nl_langinfo(CODESET);
  return codeset == "IBM866" || codeset == "CP866" ? TextEncoding::Cp866 : TextEncoding::Utf8;
}

}  // namespace mirto::ctl
