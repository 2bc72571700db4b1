/*
 * Builds the environment and pointer lists before a fork and sets up descriptors, directory and
 * signals after it, so that a child started by exec does not depend on the state of the test.
 */
#include "support/child_environment.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace mirto::testing {

std::vector<std::string> ChildEnvironment(const std::array<std::string, 4>& ports,
                                          const std::filesystem::path& lock_dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "MIRTO_", 6) != 0) env.emplace_back(*e);
  }
  for (std::size_t n = 0; n < ports.size(); ++n) env.push_back("MIRTO_COM" + std::to_string(n + 1) + "=" + ports[n]);
  env.push_back("MIRTO_LOCK_DIR=" + lock_dir.string());
  return env;
}

bool EnterChild(int in_fd, int out_fd, int err_fd, const char* dir) {
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
      chdir(dir) != 0) {
    return false;
  }
  // The signal mask and ignored signals both survive exec, so without these calls a signal the
  // test had blocked or ignored would not stop the child.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) signal(s, SIG_DFL);
  return true;
}

std::vector<char*> ExecList(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace mirto::testing
