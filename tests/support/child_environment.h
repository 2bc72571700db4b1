// What a test's child program starts with: the test's environment with every MIRTO_ variable
// replaced, so that no run can reach real hardware or the system's lock directory, and argument
// and environment lists in the form exec wants.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace mirto::testing {

// The inherited environment without MIRTO_*, then MIRTO_COM1..4 (from `ports`, "" for not
// present) and MIRTO_LOCK_DIR.
[[nodiscard]] std::vector<std::string> ChildEnvironment(const std::array<std::string, 4>& ports,
                                                        const std::filesystem::path& lock_dir);

// In a forked child, before exec (async-signal-safe calls only): standard input, output and
// error from these descriptors, the current directory `dir`, and the stop signals (with SIGPIPE
// and SIGXFSZ) unblocked and at their defaults, whatever the test did with them. False when any
// of it failed.
[[nodiscard]] bool EnterChild(int in_fd, int out_fd, int err_fd, const char* dir);

// NUL-terminated pointers into `strings`, which must outlive them.
[[nodiscard]] std::vector<char*> ExecList(std::vector<std::string>& strings);

}  // namespace mirto::testing
