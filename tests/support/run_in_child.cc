/*
 * Forks a child whose standard output and error go into two pipes, and gathers both in the parent
 * until each is finished. Only then is the child reaped and its wait status split into an exit
 * code or a signal.
 */
#include "support/run_in_child.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace mirto::testing {

ChildOutcome RunInChild(const std::function<void()>& body) {
  int out_fds[2];
  int err_fds[2];
  if (pipe(out_fds) != 0) throw std::runtime_error("pipe failed");
  if (pipe(err_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(out_fds[0]);
    close(err_fds[0]);
    dup2(out_fds[1], STDOUT_FILENO);
    dup2(err_fds[1], STDERR_FILENO);
    close(out_fds[1]);
    close(err_fds[1]);
    body();
    // _exit flushes no stdio buffers and runs no atexit handlers, so body must flush what it
    // printed through stdio for it to be collected.
    _exit(0);
  }
  // A pipe reports end of file only when no write end is left open, so the parent must drop its
  // own copies before reading.
  close(out_fds[1]);
  close(err_fds[1]);
  ChildOutcome outcome;
  // Both pipes at once, so a child that fills one while the other is read cannot block.
  pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  char buffer[512];
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace mirto::testing
