// Log lines on standard error. Under systemd (stderr is the journal's stream) each line starts
// with its syslog priority, "<3>" error, "<4>" warning, "<6>" information, as the journal reads
// them; elsewhere lines read "mirtod: warning: ...".
#pragma once

#include <string>

namespace mirto::daemon {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

void Log(Priority priority, const std::string& text);

}  // namespace mirto::daemon
