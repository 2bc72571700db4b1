// The real `mirto` binary as a child process for end-to-end tests: its current directory, every
// MIRTO_COMn and MIRTO_LOCK_DIR set (so no run can reach real hardware or the system's lock
// directory), standard output and error in files, the stop signals at their defaults.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirto::testing {

using Ports = std::array<std::string, 4>;  // device of COM1..COM4, "" for not present

struct DriverOptions {
  Ports ports = {"", "", "", ""};
  std::filesystem::path lock_dir;         // MIRTO_LOCK_DIR; empty: the driver's directory
  std::filesystem::path output_dir;       // standard output and error; empty: the driver's directory
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE; SIGXFSZ stays at its default (it kills)
  std::vector<std::string> wrapper;       // a program that runs the driver, e.g. {"strace", "-o", F}
};

// Options for a run with these ports, filled in member by member.
[[nodiscard]] DriverOptions WithPorts(const Ports& ports, const std::filesystem::path& lock_dir = {},
                                      const std::filesystem::path& output_dir = {});

class DriverProcess {
 public:
  DriverProcess(const std::filesystem::path& dir, const std::vector<std::string>& args, const DriverOptions& options);
  ~DriverProcess();  // kills a driver that still runs
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  void Signal(int signal_number) const;
  // The wait status, or nothing when the driver still runs after `at_most`.
  [[nodiscard]] std::optional<int> Wait(std::chrono::milliseconds at_most);
  // The exit code, or -1 when the driver did not end normally within `at_most`.
  [[nodiscard]] int ExitCode(std::chrono::milliseconds at_most = std::chrono::milliseconds(120000));
  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;

 private:
  std::filesystem::path out_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The driver run to its end: the exit code, or -1 when it did not end normally in time.
int RunDriver(const std::filesystem::path& dir, const std::vector<std::string>& args, const DriverOptions& options,
              std::chrono::milliseconds at_most = std::chrono::milliseconds(60000));

// The CR LF lines of a file the driver wrote; a last line without its CR LF is marked "<no CR LF>".
[[nodiscard]] std::vector<std::string> CrLfLines(const std::string& text);

// Every byte the virtual register received, from its -v trace ("0.001234 < 05 ENQ": one a line).
[[nodiscard]] std::vector<std::uint8_t> ReceivedBytes(const std::string& trace);

void PauseFor(std::chrono::milliseconds duration);

}  // namespace mirto::testing
