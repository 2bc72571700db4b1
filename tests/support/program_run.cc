/*
 * Runs a program through fork and execvpe and returns its wait status with the output it left in
 * two scratch files. The argument and environment lists are built before the fork, so the child
 * only has to open files, redirect, change directory and execute. PackBuild rests on this: it
 * takes the cpack command from CacheEntry and passes one folder as both current and scratch
 * directory.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/child_environment.h"
#include "support/file_bytes.h"

extern char** environ;

namespace mirto::testing {

namespace fs = std::filesystem;

ProcessRun RunProgram(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& scratch,
                      const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An inherited variable that env also names is dropped here, so the child sees only the value
    // from env.
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  const std::vector<char*> envp = ExecList(env_strings);
  std::vector<std::string> args = argv;
  const std::vector<char*> arg_ptrs = ExecList(args);

  const fs::path out_path = scratch / "run.stdout";
  const fs::path err_path = scratch / "run.stderr";
  ProcessRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    // Opened before chdir, so a relative scratch path means the same folder here as in the
    // parent's ReadWhole.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      // _exit skips the atexit handlers and stdio buffers copied from the parent. 126 stands for a
      // failed setup, 127 below for a failed exec.
      _exit(126);
    }
    execvpe(arg_ptrs[0], arg_ptrs.data(), envp.data());
    _exit(127);
  }
  // With no child the status stays -1, for which ExitedWith is false whatever the code.
  if (pid < 0) return run;
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.out = ReadWhole(out_path);
  run.err = ReadWhole(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return run;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string CacheEntry(const fs::path& build_dir, const std::string& key, const std::string& fallback) {
  std::ifstream cache(build_dir / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    // The colon ends the key, so a longer key with the same beginning does not match.
    if (line.starts_with(key + ":")) return line.substr(line.find('=') + 1);
  }
  return fallback;
}

ProcessRun PackBuild(const fs::path& build_dir, const fs::path& out, const fs::path& work) {
  return RunProgram({CacheEntry(build_dir, "CMAKE_CPACK_COMMAND", "cpack"), "-G", "DEB", "--config",
                     (build_dir / "CPackConfig.cmake").string(), "-B", out.string()},
                    work, work);
}

}  // namespace mirto::testing
