/*
 * A function-local static owns the directory: constructing it makes the directory, destroying it
 * deletes the whole tree.
 */
#include "support/private_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace mirto::fuzz {
namespace {

std::filesystem::path MakeDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mirto-fuzz-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct DirOwner {
  std::filesystem::path path = MakeDir();
  DirOwner() = default;
  DirOwner(const DirOwner&) = delete;
  DirOwner& operator=(const DirOwner&) = delete;
  ~DirOwner() {
    std::error_code ignored;
    // Without the error_code, a failed removal would throw from the destructor and terminate.
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::filesystem::path& PrivateDir() {
  static const DirOwner owner;
  return owner.path;
}

}  // namespace mirto::fuzz
