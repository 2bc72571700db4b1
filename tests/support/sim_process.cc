/*
 * Spawns the simulator with its standard output on a pipe, takes the first line as the device
 * path, and reaps the child later. The constructor does not throw when the start fails; it leaves
 * device_ empty. WaitExit and Stop share status_ and look there first, because a pid that has been
 * reaped must not be waited for or signalled again: the system may have given it to another
 * process.
 */
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace mirto::testing {
namespace {

// Generous: the child only opens a pseudo-terminal before it prints.
constexpr std::chrono::milliseconds kStartBound{10000};

std::chrono::steady_clock::time_point Deadline(std::chrono::milliseconds from_now) {
  return std::chrono::steady_clock::now() + from_now;
}

// Less than a millisecond left counts as 0, so the result is never negative and poll cannot wait
// without end.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args, const std::filesystem::path& trace_file) {
  int out[2];
  // Close-on-exec keeps the pipe's own two descriptors out of the child; the copy that dup2 makes
  // as standard output does not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!trace_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, trace_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }

  std::vector<std::string> argv_strings{MIRTO_SIM_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_strings, which must stay unchanged until posix_spawn has
  // returned.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const int rc = posix_spawn(&pid_, MIRTO_SIM_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that exits without printing gives end of file at
  // once instead of using up kStartBound.
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    return;
  }
  stdout_fd_ = out[0];

  // The first line is the device path.
  std::string line;
  const auto deadline = Deadline(kStartBound);
  while (true) {
    pollfd p{stdout_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    const ssize_t n = read(stdout_fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      // Set only when the newline has come, so a path cut off by an exit or the time limit does
      // not count as started.
      device_ = line;
      break;
    }
    line.push_back(c);
  }
}

SimProcess::~SimProcess() {
  Stop();
  // Closed after Stop, so a child that still prints while it is ending does not meet a pipe
  // without a reader.
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<int> SimProcess::WaitExit(std::chrono::milliseconds at_most) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  const auto deadline = Deadline(at_most);
  while (true) {
    int status = 0;
    // Asked before the time is checked, so even an at_most of 0 finds a child that has already
    // ended. Between tries the loop sleeps 5 ms.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (MillisecondsLeft(deadline) == 0) return std::nullopt;
    const timespec step{0, 5'000'000};
    nanosleep(&step, nullptr);
  }
}

int SimProcess::Stop() {
  if (status_) return *status_;
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

}  // namespace mirto::testing
