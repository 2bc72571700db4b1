/*
 * Supplies the texts the command prints about itself. The help is a table of lines, checked for
 * width while compiling and written to the Console one by one; the version is a single line. The
 * predicate has to be asked first, since the printing function takes for granted that there is a
 * first argument.
 */
#include "usage.h"

namespace mirto::frontend {
namespace {

// Plain ASCII, so it reads the same in every locale.
constexpr std::string_view kHelpLines[] = {
    "Usage: mirto              show the banner",
    "       mirto search       look for a register on COM1 to COM4, at every speed",
    "       mirto PORT CODE    run command CODE (two hexadecimal digits, e.g. FC)",
    "                          on COM PORT (1 to 4) once for every line of in.dat,",
    "                          one result line for each into out.dat",
    "       mirto --help | --version",
    "",
    "Files, all in the current directory and in code page 866 (CP866):",
    "  mirtof.cfg   settings (DSPEED=, LOG_ON=, PATH_D=), read by every mode but",
    "               the banner; created with defaults when missing",
    "  in.dat       one parameter line per command, at most 255 characters",
    "  out.dat      one result line per input line: 0 and the answer, or 1, 3, 4",
    "  downlev.log  the exchange log, appended to while LOG_ON=1",
    "Run each caller in a directory of its own: the files have fixed names.",
    "",
    "Environment: MIRTO_COM1 to MIRTO_COM4 name the devices of the ports (unset:",
    "/dev/ttyS0 to /dev/ttyS3; empty: no port there); MIRTO_LOCK_DIR holds the",
    "device locks (default /run/lock).",
    "",
    "Exit status: 0 when the run is done (each line's result is in out.dat);",
    "1 for a wrong command line; else the number N of a failed file operation,",
    "shown as \"Runtime error N at 0000:0000.\", with the file and the reason",
    "on standard error.",
    "",
    "More: man mirto; the virtual register to try it with: man mirto-sim.",
};

// Evaluated by the static_assert below, so a line that is too long stops the build. The count is
// in bytes, which equals columns only while the table stays ASCII: 79 passes, 80 fails.
constexpr bool FitsTheConsole() {
  for (std::string_view line : kHelpLines) {
    if (line.size() >= 80) return false;
  }
  return true;
}
static_assert(FitsTheConsole(), "a help line of 80 characters or more would wrap");

}  // namespace

// The size test comes first, so args[0] is never read from an empty vector; "--help search" has
// two arguments and gives false.
bool AsksForHelpOrVersion(const std::vector<std::string>& args) {
  return args.size() == 1 && (args[0] == kHelpArgument || args[0] == kVersionArgument);
}

// Only the version word is compared; whatever else stands in args[0] gets the help text.
void ShowHelpOrVersion(const std::vector<std::string>& args, Console& console) {
  if (args[0] == kVersionArgument) {
    console.Write(std::string("mirto ") + kVersion);
    console.LineEnd();
    return;
  }
  for (std::string_view line : kHelpLines) {
    console.Write(line);
    console.LineEnd();
  }
}

}  // namespace mirto::frontend
