// Runs a program to its end for end-to-end tests: argv[0] looked up on PATH, a current directory,
// variables laid over this process's environment, standard input /dev/null, standard output and
// error kept (through files in a scratch directory, removed afterwards).
#pragma once

#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mirto::testing {

struct ProcessRun {
  int status = -1;  // wait status
  std::string out;
  std::string err;
  [[nodiscard]] bool ExitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

[[nodiscard]] ProcessRun RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                    const std::filesystem::path& scratch,
                                    const std::map<std::string, std::string>& env = {});

// Whether `program` is an executable in one of PATH's folders.
[[nodiscard]] bool OnPath(const std::string& program);

// A value of the build's CMakeCache.txt (e.g. CMAKE_COMMAND), or `fallback`.
[[nodiscard]] std::string CacheEntry(const std::filesystem::path& build_dir, const std::string& key,
                                     const std::string& fallback);

// The build's Debian packages made into `out` by the cpack that configured it, run in `work`.
[[nodiscard]] ProcessRun PackBuild(const std::filesystem::path& build_dir, const std::filesystem::path& out,
                                   const std::filesystem::path& work);

}  // namespace mirto::testing
