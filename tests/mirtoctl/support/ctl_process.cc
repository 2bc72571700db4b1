/*
 * Runs the mirtoctl binary as a child process and collects its exit status, output and peak
 * memory. The constructor forks and execs with standard output going to a file or, on request,
 * with pipes for input and output. With pipes a test can talk to the child line by line, and what
 * ReadLine has not handed out ends up in the result of Wait. Wait reaps the child once and keeps
 * the result, which also tells Signal and the destructor that the pid is no longer theirs. RunCtl
 * wraps this for a run that needs no dialogue.
 */
#include "mirtoctl/support/ctl_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>

#include "support/child_environment.h"
#include "support/file_bytes.h"
#include "support/driver_process.h"

namespace mirto::testing {
namespace {

// Numbers the output files, so that several runs in one directory do not overwrite each other:
// mirtoctl1.stdout, mirtoctl2.stdout and so on.
int g_runs = 0;

// A deadline that has passed gives 0 and not a negative number, which poll would take as waiting
// without limit.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The peak resident memory of the program itself, from the kernel's high-water mark of the
// process image that exec made: rusage's ru_maxrss would count the test's own pages that fork
// shared with the child before the exec. 0 before the exec and after the end.
long PeakOfExecuted(pid_t pid) {
  const std::string status = ReadWhole("/proc/" + std::to_string(pid) + "/status");
  if (status.find("Name:\tmirtoctl\n") == std::string::npos) return 0;
  const std::size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  // The 6 skips "VmHWM:"; strtol then passes over the blanks and stops before the unit, which
  // leaves kilobytes.
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

}  // namespace

CtlEnv Env(const std::filesystem::path& lock_dir) {
  CtlEnv env;
  env.lock_dir = lock_dir;
  return env;
}

CtlProcess::CtlProcess(const std::filesystem::path& dir, const std::vector<std::string>& args, const CtlEnv& env,
                       const std::filesystem::path& stdin_path, bool pipes) {
  out_path_ = dir / ("mirtoctl" + std::to_string(++g_runs));
  // The environment, the arguments and the paths are all built before the fork, since allocating
  // memory in the child could hang on a lock that another thread held at that moment.
  std::vector<std::string> environment = ChildEnvironment(env.ports, env.lock_dir);
  environment.insert(environment.end(), env.extra.begin(), env.extra.end());
  const std::vector<char*> envp = ExecList(environment);
  std::vector<std::string> argv_strings{MIRTOCTL_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  const std::vector<char*> argv = ExecList(argv_strings);
  const std::string dir_path = dir.string();
  const std::string in = stdin_path.empty() ? std::string("/dev/null") : stdin_path.string();
  const std::string out = env.stdout_path.empty() ? out_path_.string() + ".stdout" : env.stdout_path;
  const std::string err = env.stderr_path.empty() ? out_path_.string() + ".stderr" : env.stderr_path;

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's ends out of the executed program. If the child inherited the
  // write end of its own input, it would not see the end of input after CloseInput.
  if (pipes && (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)) return;

  const bool stdin_closed = env.stdin_closed;
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    const int in_fd = pipes ? in_pipe[0] : open(in.c_str(), O_RDONLY);
    const int out_fd = pipes ? out_pipe[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // O_NOCTTY matters when the path is a terminal: opening it must not make it the child's
    // controlling terminal.
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    if (!EnterChild(in_fd, out_fd, err_fd, dir_path.c_str())) _exit(127);
    if (stdin_closed) close(STDIN_FILENO);
    execve(MIRTOCTL_BINARY, argv.data(), envp.data());
    // Reached only when execve fails. _exit leaves out the exit handlers and buffered output
    // copied from the test process.
    _exit(127);
  }
  // The parent gives up the child's ends. With the write end of the output still open here,
  // reading to the end in Wait would block after the child is gone.
  if (pipes) {
    close(in_pipe[0]);
    close(out_pipe[1]);
    input_fd_ = in_pipe[1];
    output_fd_ = out_pipe[0];
  }
}

// A child still running is killed and reaped, so that it does not outlive the test. The output
// pipe is closed last because Wait still reads from it.
CtlProcess::~CtlProcess() {
  CloseInput();
  if (pid_ > 0 && !run_) {
    kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
  if (output_fd_ >= 0) close(output_fd_);
}

void CtlProcess::CloseOutput() {
  if (output_fd_ >= 0) close(output_fd_);
  output_fd_ = -1;
}

void CtlProcess::Signal(int signal_number) const {
  // Once run_ is set the child has been reaped and the system may give its pid to another process.
  if (pid_ > 0 && !run_) kill(pid_, signal_number);
}

// Loops because a pipe may take only part of the bytes, and blocks while it is full. False means
// that not everything was written.
bool CtlProcess::WriteInput(const std::string& bytes) {
  std::size_t done = 0;
  while (input_fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = write(input_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return done == bytes.size();
}

// One read may bring more than a line: from "a\nb" the caller gets "a", and "b" waits in pending_
// for the next call. At the end of output or at the deadline an unfinished line is not returned
// but stays there for Wait.
std::optional<std::string> CtlProcess::ReadLine(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (output_fd_ >= 0) {
    if (const std::size_t lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    pollfd p{output_fd_, POLLIN, 0};
    const int left = MillisecondsLeft(deadline);
    if (left == 0 || poll(&p, 1, left) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void CtlProcess::CloseInput() {
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

// An empty result means that the time ran out or waitpid failed; after a timeout the child keeps
// running and Wait may be called again.
std::optional<CtlRun> CtlProcess::Wait(std::chrono::milliseconds at_most) {
  if (run_ || pid_ <= 0) return run_;
  const auto deadline = std::chrono::steady_clock::now() + at_most;
  while (true) {
    // Sampled before waitpid, because the /proc entry goes away with the reaping. The maximum
    // keeps the last good value when a child that has ended reads as 0.
    peak_kb_ = std::max(peak_kb_, PeakOfExecuted(pid_));
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      CtlRun run;
      if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
      run.max_rss_kb = peak_kb_;
      if (output_fd_ >= 0) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(output_fd_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<std::size_t>(n));
        run.out = std::move(pending_);
        pending_.clear();
      } else {
        run.out = ReadWhole(out_path_.string() + ".stdout");
      }
      run.err = ReadWhole(out_path_.string() + ".stderr");
      return run_ = run;
    }
    // Looked at after waitpid, so a child that has already ended is reported even with no time
    // left.
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    if (output_fd_ >= 0) {
      // Keep its output moving, so a child that writes much never waits on a full pipe.
      pollfd p{output_fd_, POLLIN, 0};
      char buffer[4096];
      if (poll(&p, 1, 2) > 0) {
        const ssize_t n = read(output_fd_, buffer, sizeof buffer);
        if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
      }
    } else {
      PauseFor(std::chrono::milliseconds(2));
    }
  }
}

CtlRun RunCtl(const std::filesystem::path& dir, const std::vector<std::string>& args, const CtlEnv& env,
              const std::filesystem::path& stdin_path, std::chrono::milliseconds at_most) {
  CtlProcess process(dir, args, env, stdin_path);
  if (!process.started()) return {};
  if (std::optional<CtlRun> run = process.Wait(at_most)) return *run;
  // A run that takes too long is killed and still returned with what it wrote, its signal being
  // SIGKILL.
  process.Signal(SIGKILL);
  if (std::optional<CtlRun> run = process.Wait(std::chrono::seconds(10))) return *run;
  return {};
}

}  // namespace mirto::testing
