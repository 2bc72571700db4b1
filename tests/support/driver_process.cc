/*
 * Runs the real driver as a child and hands back its wait status and its output. The constructor
 * prepares the lists, forks and execs, while Signal and Wait work on the pid afterwards. ExitCode,
 * RunDriver and the destructor all rely on Wait, which keeps the status once it has reaped the
 * child. Standard output and error go to a numbered pair of files that Stdout and Stderr read
 * whole. CrLfLines splits text the driver wrote, and ReceivedBytes picks the bytes out of the
 * register's trace.
 */
#include "support/driver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "support/child_environment.h"
#include "support/file_bytes.h"

namespace mirto::testing {
namespace {

// Counts the runs of the whole test program, so that several drivers sharing an output directory
// do not overwrite each other's files.
int g_runs = 0;

}  // namespace

DriverOptions WithPorts(const Ports& ports, const std::filesystem::path& lock_dir,
                        const std::filesystem::path& output_dir) {
  DriverOptions options;
  options.ports = ports;
  options.lock_dir = lock_dir;
  options.output_dir = output_dir;
  return options;
}

DriverProcess::DriverProcess(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const DriverOptions& options) {
  const std::filesystem::path output_dir = options.output_dir.empty() ? dir : options.output_dir;
  out_path_ = output_dir / ("driver" + std::to_string(++g_runs) + ".stdout");
  const std::filesystem::path lock_dir = options.lock_dir.empty() ? dir : options.lock_dir;

  // Everything the child needs is built before the fork, since allocating memory after it is not
  // async-signal-safe. The pointer lists point into env and argv_strings, which must stay
  // unchanged until exec.
  std::vector<std::string> env = ChildEnvironment(options.ports, lock_dir);
  const std::vector<char*> envp = ExecList(env);
  std::vector<std::string> argv_strings = options.wrapper;
  argv_strings.emplace_back(MIRTO_BINARY);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  const std::vector<char*> argv = ExecList(argv_strings);
  const std::string dir_path = dir.string();
  const std::string out = out_path_.string();
  const std::string err = out_path_.string() + ".stderr";

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    const int in_fd = open("/dev/null", O_RDONLY);
    // Opened before EnterChild changes the directory, so a relative path names the same file that
    // the parent reads later.
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!EnterChild(in_fd, out_fd, err_fd, dir_path.c_str())) _exit(127);
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (options.wrapper.empty()) {
      execve(MIRTO_BINARY, argv.data(), envp.data());
    } else {
      // Unlike execve, this looks the wrapper up in PATH, so a bare name such as "strace" works.
      execvpe(argv[0], argv.data(), envp.data());
    }
    _exit(127);
  }
}

DriverProcess::~DriverProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    (void)Wait(std::chrono::milliseconds(10000));
  }
}

void DriverProcess::Signal(int signal_number) const {
  if (pid_ > 0) kill(pid_, signal_number);
}

std::optional<int> DriverProcess::Wait(std::chrono::milliseconds at_most) {
  // A child can be reaped only once. Later calls get the kept status and do not wait on a pid that
  // may be in use again.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return status_ = status;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    PauseFor(std::chrono::milliseconds(5));
  }
}

int DriverProcess::ExitCode(std::chrono::milliseconds at_most) {
  const std::optional<int> status = Wait(at_most);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string DriverProcess::Stdout() const { return ReadWhole(out_path_); }

std::string DriverProcess::Stderr() const { return ReadWhole(out_path_.string() + ".stderr"); }

int RunDriver(const std::filesystem::path& dir, const std::vector<std::string>& args, const DriverOptions& options,
              std::chrono::milliseconds at_most) {
  DriverProcess driver(dir, args, options);
  if (!driver.started()) return -1;
  return driver.ExitCode(at_most);
}

std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::vector<std::uint8_t> ReceivedBytes(const std::string& trace) {
  std::vector<std::uint8_t> received;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string time, direction, hex;
    if (words >> time >> direction >> hex && direction == "<" && hex.size() == 2) {
      received.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
    }
  }
  return received;
}

void PauseFor(std::chrono::milliseconds duration) {
  // 1500 ms becomes 1 s and 500'000'000 ns; nanosleep refuses a nanosecond part of a full second
  // or more.
  const timespec t{static_cast<time_t>(duration.count() / 1000), static_cast<long>(duration.count() % 1000) * 1'000'000L};
  nanosleep(&t, nullptr);
}

}  // namespace mirto::testing
