// The driver against one virtual register at speed code 2, each kept apart: the driver's current
// directory, a folder for its standard output and error and the register's trace, and the lock
// directory.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/driver_process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {

constexpr char kRuntimeError101[] = "Runtime error 101 at 0000:0000.\n";

// The register's answer to 0xFC, as the driver writes it (its device type and name).
inline bool IsDeviceTypeLine(const std::string& line) {
  return line.rfind("0,FC,00,", 0) == 0 && line.size() > 8;
}

class RegisterFixture : public ::testing::Test {
 protected:
  void StartRegister(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--speed", "2", "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.emplace(args, aside_ / "sim.trace");
    ASSERT_TRUE(sim_->started());
  }
  [[nodiscard]] DriverOptions WithRegister() const {
    return WithPorts({sim_->device(), "", "", ""}, locks_.path(), aside_.path());
  }
  [[nodiscard]] DriverOptions NoPorts() const { return WithPorts({"", "", "", ""}, locks_.path(), aside_.path()); }
  [[nodiscard]] std::string Trace() const { return aside_.Read("sim.trace"); }

  TempDir dir_;    // the driver's current directory
  TempDir aside_;  // its standard output and error, the register's trace
  TempDir locks_;  // MIRTO_LOCK_DIR
  std::optional<SimProcess> sim_;
};

}  // namespace mirto::testing
