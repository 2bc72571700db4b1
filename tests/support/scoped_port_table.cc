/*
 * Overrides the port variables and puts their earlier state back on destruction. A variable that
 * was not set is kept as nullopt, so it is unset again rather than left empty.
 */
#include "support/scoped_port_table.h"

#include <stdlib.h>

namespace mirto::testing {

ScopedPortTable::ScopedPortTable(const std::array<std::string, 4>& devices, const std::string& lock_dir) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (const char* value = getenv(kNames[i])) previous_[i] = value;
    // Indexes 0 to 3 take a device, index 4 the lock folder.
    setenv(kNames[i], i < devices.size() ? devices[i].c_str() : lock_dir.c_str(), 1);
  }
}

ScopedPortTable::~ScopedPortTable() {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (previous_[i]) {
      setenv(kNames[i], previous_[i]->c_str(), 1);
    } else {
      unsetenv(kNames[i]);
    }
  }
}

}  // namespace mirto::testing
