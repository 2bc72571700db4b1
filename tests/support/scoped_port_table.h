// Sets MIRTO_COM1..MIRTO_COM4 (and the lock directory) for the lifetime of the object, so a test
// that opens a port can never reach real serial hardware. "" means the port is not present.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace mirto::testing {

class ScopedPortTable {
 public:
  // `lock_dir`: where the per-device lock files go (the test's own temporary directory).
  ScopedPortTable(const std::array<std::string, 4>& devices, const std::string& lock_dir);
  ~ScopedPortTable();
  ScopedPortTable(const ScopedPortTable&) = delete;
  ScopedPortTable& operator=(const ScopedPortTable&) = delete;

 private:
  static constexpr std::array<const char*, 5> kNames = {"MIRTO_COM1", "MIRTO_COM2", "MIRTO_COM3", "MIRTO_COM4",
                                                        "MIRTO_LOCK_DIR"};
  std::array<std::optional<std::string>, 5> previous_;
};

}  // namespace mirto::testing
