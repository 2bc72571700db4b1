/*
 * Gives a test a scratch directory made by mkdtemp and removes it with its contents when the
 * object dies; a second type switches the working directory and back. Both destructors use
 * error_code overloads, so a failed clean-up does not throw.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "support/file_bytes.h"

namespace mirto::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mirto-test-XXXXXX").string();
  // mkdtemp fills in the six X in the buffer itself, so path_ is taken from it only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests make files and folders read-only on purpose; give write access back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // permissions() follows symbolic links; without this test a link's target, perhaps outside the
    // directory, would be changed.
    if (!it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string TempDir::Read(const std::string& name) const {
  return ReadWhole(path_ / name);
}

bool TempDir::Exists(const std::string& name) const {
  std::error_code ignored;
  // Looks at the link itself, so a dangling link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path_ / name, ignored));
}

ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  // If this throws, the destructor does not run, and the directory has not changed.
  std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace mirto::testing
