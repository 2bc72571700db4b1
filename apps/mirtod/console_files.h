// The web console's files, built into mirtod from apps/mirtod/console/ (cmake/embed_files.cmake),
// so that any mirtod, installed or in the build tree, serves the console that came with it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace mirto::daemon {

struct EmbeddedFile {
  std::string_view name;   // e.g. "index.html"
  std::string_view bytes;
};

std::span<const EmbeddedFile> BuiltInConsole();

// The built-in file of that name, if there is one.
std::optional<std::string_view> BuiltInConsoleFile(std::string_view name);

}  // namespace mirto::daemon
