// Runs a function in a forked child and collects what it wrote to standard output and error and
// how it ended, for code that ends the process (the input/output error stop).
#pragma once

#include <functional>
#include <string>

namespace mirto::testing {

struct ChildOutcome {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, or 0
  std::string out;     // standard output, byte for byte
  std::string err;     // standard error, byte for byte
};

// The child ends with exit code 0 if `body` returns.
[[nodiscard]] ChildOutcome RunInChild(const std::function<void()>& body);

}  // namespace mirto::testing
