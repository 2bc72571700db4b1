// Runs the virtual register (mirto-sim) as a child process for the duration of a test.
//
//   SimProcess sim({"--speed", "2"});          // starts MIRTO_SIM_BINARY --speed 2
//   ASSERT_TRUE(sim.started());                // the child printed its device path
//   setenv("MIRTO_COM1", sim.device().c_str(), 1);
//   ...                                        // the destructor sends SIGTERM and reaps it
//
// The child's standard error goes to `trace_file` when one is given (for -v traces), else it is
// inherited. Standard output is read only for the first line, the device path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirto::testing {

class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args = {}, const std::filesystem::path& trace_file = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // True when the child runs and has printed its device path.
  [[nodiscard]] bool started() const { return !device_.empty(); }
  // The pseudo-terminal's slave path, e.g. /dev/pts/7; empty when the start failed.
  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits for the child to end by itself (for faults that end it); its wait status, or nothing
  // when it still runs after `at_most`.
  [[nodiscard]] std::optional<int> WaitExit(std::chrono::milliseconds at_most);
  // SIGTERM and wait; the wait status (also when it had ended already). Idempotent.
  int Stop();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
  std::string device_;
};

}  // namespace mirto::testing
