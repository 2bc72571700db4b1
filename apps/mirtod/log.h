// Log lines on standard error. Under systemd (stderr is the journal's stream) each line starts
// with its syslog priority, "<3>" error, "<4>" warning, "<6>" information, as the journal reads
// them; elsewhere lines read "mirtod: warning: ...".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mirto::daemon {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

void Log(Priority priority, const std::string& text);

// One line per HTTP request, "GET /api/v1/devices 200 1.4 ms": the path without its query, so
// nothing a client puts there (nor the token, which travels in a header) reaches the log; bytes
// that could forge a log line or drive a terminal show as "?"; a request refused before its head
// was read shows as "- -".
void LogAccess(std::string_view method, std::string_view target, int status, std::chrono::steady_clock::duration took);

}  // namespace mirto::daemon
