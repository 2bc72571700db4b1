// What the command says about itself: `mirto --help`, `mirto --version`, and the usage line on
// standard error after a wrong command line. These two words are taken only as the whole command
// line, and before the settings file is read, so they create no file; every other command line
// means what it always has.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console.h"

namespace mirto::frontend {

inline constexpr char kHelpArgument[] = "--help";
inline constexpr char kVersionArgument[] = "--version";
inline constexpr char kVersion[] = "2.4";

inline constexpr std::string_view kUsageLine =
    "usage: mirto PORT CODE (PORT 1 to 4, CODE two hexadecimal digits, e.g. mirto 1 FC), "
    "mirto search, or mirto --help";

// True for exactly "--help" or exactly "--version" as the only argument.
[[nodiscard]] bool AsksForHelpOrVersion(const std::vector<std::string>& args);
// The help text or the version line, whichever `args` asks for, on the console.
void ShowHelpOrVersion(const std::vector<std::string>& args, Console& console);

}  // namespace mirto::frontend
