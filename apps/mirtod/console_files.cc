/*
 * Looks up a console file by a linear, case-sensitive scan of the embedded ones.
 */
#include "console_files.h"

#include <algorithm>

namespace mirto::daemon {

std::optional<std::string_view> BuiltInConsoleFile(std::string_view name) {
  const auto files = BuiltInConsole();
  const auto found = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.name == name; });
  if (found == files.end()) return std::nullopt;
  // An empty file still gives a value, not nullopt.
  return found->bytes;
}

}  // namespace mirto::daemon
