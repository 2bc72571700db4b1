// The working mode: one command, once for every line of "in.dat", one result line each in "out.dat".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command_device.h"
#include "settings_file.h"

namespace mirto::frontend {

// `args`: the command-line arguments after the program name. Returns at the normal end (exit code
// 0); a wrong argument ends in ParameterError, a failed file operation in the error stop.
void RunBatch(const std::vector<std::string>& args, Settings& settings, const PortAndClock& devices);

}  // namespace mirto::frontend
