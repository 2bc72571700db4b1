// mirtoctl's command line, parsed by CLI11:
//   mirtoctl [OPTIONS] CODE [FIELD...]        one command; every argument after CODE is a field
//   mirtoctl [OPTIONS] run                    commands from standard input, one a line
//   mirtoctl [OPTIONS] search [-d PATH...]    the registers on COM1..COM4 or the devices given
//   mirtoctl codes [CODE]                     the command codes the tables know
//   mirtoctl log FILE                         an exchange log, one line per block or control byte
// Options may stand before or after the subcommand's name, but not after CODE.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exit_status.h"
#include "mirto/mirto.hpp"
#include "text_encoding.h"

namespace mirto::ctl {

enum class Mode : unsigned char { kOne, kRun, kSearch, kCodes, kLog };

// The port without -d or --port: COM1.
inline constexpr int kDefaultPort = kFirstPortNumber;

struct Options {
  Mode mode = Mode::kOne;
  std::vector<std::string> devices;  // -d/--device; one, except for search
  std::optional<int> port;           // --port N: the device of MIRTO_COMn; none: kDefaultPort
  int speed_code = kDefaultSpeedCode;
  int timeout_ticks = kDefaultTimeoutTicks;
  std::string log_path;
  bool trace = false;                // each exchange on stderr as it happens
  bool json = false;
  TextEncoding encoding = TextEncoding::Utf8;
  bool quiet = false;
  bool lenient = false;
  std::string code;                  // one command, or `codes CODE`
  std::vector<std::string> fields;   // one command
  std::string log_file;              // `log FILE`
};

// The options, or the exit status when the command line asked for help or the version (kOk) or
// was wrong (kUsage); what to say has been printed then.
[[nodiscard]] std::variant<Options, ExitStatus> ParseCommandLine(int argc, char** argv, TextEncoding locale_encoding);

}  // namespace mirto::ctl
