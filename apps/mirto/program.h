// The program's start: the mode choice from the command line.
//   no arguments          the banner; no settings file is read or created
//   exactly "--help" or "--version"   the help text or the version; nothing read or created
//   otherwise             LoadSettings first (read or create "mirtof.cfg"), then
//     exactly "search"    SearchDevices (compared exactly, letter case included)
//     anything else       RunBatch, which checks the arguments itself
#pragma once

#include <string>
#include <vector>

#include "command_device.h"
#include "console.h"
#include "settings_file.h"

namespace mirto::frontend {

inline constexpr char kSearchArgument[] = "search";

// `args`: the arguments after the program name. Makes `console` the one that ParameterError
// writes to, flushes it at the end and returns the exit code (0); a wrong command line ends the
// program in ParameterError (1), a failed file operation in the error stop.
[[nodiscard]] int RunProgram(const std::vector<std::string>& args, Console& console,
                             Settings& settings, const PortAndClock& devices);

}  // namespace mirto::frontend
