// The built mirtoctl as a child process for end-to-end tests: its current directory the test's
// own, every MIRTO_COMn and MIRTO_LOCK_DIR set (no run can reach real hardware or the system's lock
// directory), standard output and error kept, its peak memory as the kernel counts it.
//
//   CtlRun r = RunCtl(dir, {"-d", sim.device(), "FC"}, Env(dir));
//   CtlProcess p(dir, {"run"}, Env(dir), CtlInput::Pipe());   // the test writes and reads lines
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirto::testing {

struct CtlEnv {
  std::array<std::string, 4> ports = {"", "", "", ""};  // MIRTO_COM1..4, "" for not present
  std::filesystem::path lock_dir;                       // MIRTO_LOCK_DIR
  std::vector<std::string> extra;                       // "NAME=value", e.g. a locale
  std::string stdout_path;                              // instead of a file of its own (/dev/full)
  std::string stderr_path;                              // the same for standard error (a terminal)
  bool stdin_closed = false;                            // descriptor 0 closed, as `<&-` leaves it
};
[[nodiscard]] CtlEnv Env(const std::filesystem::path& lock_dir);

struct CtlRun {
  int exit_code = -1;  // -1 when it did not end normally
  int signal = 0;      // the signal that ended it
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // its peak resident memory, as seen while it ran (polled, so a lower bound)
};

class CtlProcess {
 public:
  // Standard input from `stdin_path` ("" for /dev/null), or a pipe the test writes into.
  CtlProcess(const std::filesystem::path& dir, const std::vector<std::string>& args, const CtlEnv& env,
             const std::filesystem::path& stdin_path = {}, bool pipes = false);
  ~CtlProcess();  // kills one that still runs
  CtlProcess(const CtlProcess&) = delete;
  CtlProcess& operator=(const CtlProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void Signal(int signal_number) const;

  // With pipes: writes to its standard input, reads one line of its standard output (without
  // the LF; nothing when none came within `within`), and closes its standard input.
  [[nodiscard]] bool WriteInput(const std::string& bytes);
  [[nodiscard]] std::optional<std::string> ReadLine(std::chrono::milliseconds within);
  void CloseInput();
  // With pipes: stops reading its standard output, as `| head -1` does after a line.
  void CloseOutput();

  // Waits for the end; nothing when it still runs after `at_most`. With pipes, `out` holds what
  // ReadLine did not take.
  [[nodiscard]] std::optional<CtlRun> Wait(std::chrono::milliseconds at_most);

 private:
  std::filesystem::path out_path_;
  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  std::string pending_;
  long peak_kb_ = 0;
  std::optional<CtlRun> run_;
};

// Runs to the end (or kills it after `at_most`: exit_code -1).
[[nodiscard]] CtlRun RunCtl(const std::filesystem::path& dir, const std::vector<std::string>& args, const CtlEnv& env,
                            const std::filesystem::path& stdin_path = {},
                            std::chrono::milliseconds at_most = std::chrono::seconds(120));

}  // namespace mirto::testing
