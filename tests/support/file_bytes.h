// A file's bytes as tests compare them, byte for byte.
#pragma once

#include <filesystem>
#include <string>

namespace mirto::testing {

// Empty when the file cannot be read.
[[nodiscard]] std::string ReadWhole(const std::filesystem::path& path);

}  // namespace mirto::testing
