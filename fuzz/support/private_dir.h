// One private temporary directory for the whole fuzzing process, made on first use and removed
// at exit; targets that need files (settings, text reader, exchange log) work only inside it.
#pragma once

#include <filesystem>

namespace mirto::fuzz {

[[nodiscard]] const std::filesystem::path& PrivateDir();

}  // namespace mirto::fuzz
