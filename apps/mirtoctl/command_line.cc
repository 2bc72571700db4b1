/*
 * Turns argv into an Options value, or into an exit status once the help, version or error text
 * has been printed. The line is cut by hand at the command code, since what follows must arrive as
 * fields even when it looks like an option; CLI11 parses just the part before and fills Options
 * through references. With a subcommand nothing is cut off and CLI11 gets the whole line. Rules
 * that concern several options together are tested last, when the mode is known.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <mirto/mirto.hpp>

#include <cstdio>
#include <string>

namespace mirto::ctl {
namespace {

constexpr char kFooter[] =
    "Exit status: 0 every command succeeded, 1 a command failed at the register or on the line,\n"
    "2 a usage or input error, 3 the device cannot be opened.\n"
    "Fields are UTF-8 (or code page 866 with --encoding cp866); the library converts them for the register.\n"
    "Bash completion is installed as PREFIX/share/bash-completion/completions/mirtoctl (loaded by the\n"
    "bash-completion package; without it, source that file). See mirtoctl(1).";

// CLI11 keeps references to the members of options and writes them during parse, so options must
// stay alive and in place until then. An option that takes a value must also be named in
// CodeIndex, or its value would be mistaken for CODE.
void AddDeviceOptions(CLI::App& app, Options& options) {
  app.add_option("-d,--device", options.devices, "Serial device of the register (search: one or more, -d each)")
      ->allow_extra_args(false)  // "-d PATH CODE": the code is no second device
      ->type_name("PATH");
  // The target is an optional without a default, so the parser can later tell an explicit --port 1
  // from no port at all; the default is filled in when the device options are made.
  app.add_option("--port", options.port,
                 "COM port " + std::to_string(kFirstPortNumber) + ".." + std::to_string(kLastPortNumber) +
                     ": the device in $MIRTO_COMn (default " + std::to_string(kDefaultPort) + ")")
      ->check(CLI::Range(kFirstPortNumber, kLastPortNumber))
      ->type_name("N");
  app.add_option("-s,--speed", options.speed_code,
                 "Speed code " + std::to_string(kFirstSpeedCode) + ".." + std::to_string(kLastSpeedCode) +
                     " (2400..115200 bit/s), default " + std::to_string(kDefaultSpeedCode))
      ->check(CLI::Range(kFirstSpeedCode, kLastSpeedCode))
      ->type_name("CODE");
  app.add_option("--timeout", options.timeout_ticks,
                 "Receive time-out in ticks of about 55 ms, 0.." + std::to_string(kMaxTimeoutTicks) + ", default " +
                     std::to_string(kDefaultTimeoutTicks))
      ->check(CLI::Range(0, kMaxTimeoutTicks))
      ->type_name("TICKS");
  app.add_option("--log", options.log_path, "Append the exchange log to FILE (the format of downlev.log)")
      ->type_name("FILE");
  app.add_flag("--trace", options.trace,
               "Each exchange on standard error as it happens, as `mirtoctl log` shows a log (JSON with --json)");
  app.add_flag("--json", options.json, "One JSON object a line on standard output");
  app.add_flag("-q,--quiet", options.quiet, "No diagnostics for failed commands, no progress");
  app.add_flag("--lenient", options.lenient,
               "The batch run's input rules: unreadable numbers are 0, texts cut to their width");
}

// Where CODE stands in argv: the first argument that is neither an option nor an option's value;
// argc when there is none. Everything after CODE is a field, even when it looks like an option,
// so the fields are split off before CLI11 sees the line.
int CodeIndex(int argc, char** argv) {
  // Matches whole words only: "--port=2" carries its value with it, so the argument behind it is
  // not skipped.
  const auto takes_value = [](std::string_view arg) {
    for (std::string_view name : {"-d", "--device", "--port", "-s", "--speed", "--timeout", "--log", "--encoding"}) {
      if (arg == name) return true;
    }
    // A cluster of short flags that ends in one that takes a value: "-qs 6".
    return arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && (arg.back() == 'd' || arg.back() == 's') &&
           arg.find_first_not_of("qds", 1) == std::string_view::npos;
  };
  // For "mirtoctl -qs 6 FC 1" the cluster at index 1 skips the 6 at 2, and FC gives 3.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // After "--" the next argument is CODE whatever it looks like; a "--" at the end leaves none.
    if (arg == "--") return i + 1 < argc ? i + 1 : argc;
    if (arg.size() > 1 && arg[0] == '-') {
      if (takes_value(arg)) ++i;
      continue;
    }
    return i;
  }
  return argc;
}

}  // namespace

std::variant<Options, ExitStatus> ParseCommandLine(int argc, char** argv, TextEncoding locale_encoding) {
  Options options;
  options.encoding = locale_encoding;
  CLI::App app{
      "mirtoctl - run commands on a fiscal cash register over a serial line\n"
      "  mirtoctl [OPTIONS] CODE [FIELD...]         one command, each FIELD whole\n"
      "  mirtoctl [OPTIONS] run < commands          CODE,field,... or {\"code\": ..., \"fields\": [...]}, one a line\n"
      "  mirtoctl [OPTIONS] search [-d PATH...]     registers on COM1..COM4 or the devices given\n"
      "  mirtoctl codes [CODE]                      the command codes, request fields and answer layouts\n"
      "  mirtoctl log FILE                          an exchange log, one line per block or control byte",
      "mirtoctl"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("mirtoctl ") + Version());
  AddDeviceOptions(app, options);
  std::string encoding;
  app.add_option("--encoding", encoding,
                 "Encoding of fields, input lines and text output: utf-8 or cp866 (default: the locale's)")
      ->check(CLI::IsMember({"utf-8", "cp866"}, CLI::ignore_case))
      ->type_name("ENC");
  app.add_option("CODE", options.code, "Command code, two hexadecimal digits (FC, 11, 1e); FIELDs follow it")
      ->type_name("");

  CLI::App* run = app.add_subcommand("run", "Run commands from standard input: CODE,field,... or JSON, one a line");
  CLI::App* search = app.add_subcommand("search", "Find registers on COM1..COM4, or on the devices given");
  CLI::App* codes = app.add_subcommand("codes", "List the command codes, their request fields and answer layout");
  CLI::App* log = app.add_subcommand("log", "Decode an exchange log, one line per block or control byte");
  // What a subcommand does not know is passed up to the app, which is what permits "mirtoctl run
  // --json".
  for (CLI::App* sub : {run, search, codes, log}) sub->fallthrough();
  codes->add_option("CODE", options.code, "One command code to describe")->type_name("");
  log->add_option("FILE", options.log_file, "The exchange log")->required()->type_name("");

  // One command: CLI11 reads the options and CODE, the rest are the fields as they are.
  const int code_index = CodeIndex(argc, argv);
  int parsed_argc = argc;
  if (code_index < argc) {
    const std::string_view first = argv[code_index];
    if (first != "run" && first != "search" && first != "codes" && first != "log") {
      // For "mirtoctl -s 6 FC --json" code_index is 3: CLI11 sees the four arguments up to FC, and
      // "--json" becomes the only field.
      parsed_argc = code_index + 1;
      options.fields.assign(argv + code_index + 1, argv + argc);
      // One "--" right after CODE is a separator and is dropped; a second one stays and is a
      // field.
      if (!options.fields.empty() && options.fields.front() == "--") options.fields.erase(options.fields.begin());
    }
  }

  // Help and the version are shown by CLI11, and end as a success.
  const auto shown = [&app](const CLI::Error& e) {
    (void)app.exit(e);
    return ExitStatus::kOk;
  };
  // The help and version exceptions derive from ParseError in CLI11, so their handlers must
  // precede the general one, or asking for help would end as a usage error.
  try {
    app.parse(parsed_argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return shown(e);
  } catch (const CLI::CallForAllHelp& e) {
    return shown(e);
  } catch (const CLI::CallForVersion& e) {
    return shown(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "mirtoctl: %s\nTry 'mirtoctl --help'.\n", e.what());
    return ExitStatus::kUsage;
  }

  // The validator ignores case but leaves the string as typed, so "CP866" has to be lowered before
  // it is compared. Without the option the locale's encoding stands.
  if (!encoding.empty()) {
    options.encoding = CLI::detail::to_lower(encoding) == "cp866" ? TextEncoding::Cp866 : TextEncoding::Utf8;
  }
  // With no subcommand parsed the mode keeps its initial kOne.
  if (run->parsed()) options.mode = Mode::kRun;
  else if (search->parsed()) options.mode = Mode::kSearch;
  else if (codes->parsed()) options.mode = Mode::kCodes;
  else if (log->parsed()) options.mode = Mode::kLog;

  const auto usage_error = [](const char* message) {
    std::fprintf(stderr, "mirtoctl: %s\nTry 'mirtoctl --help'.\n", message);
    return ExitStatus::kUsage;
  };
  if (options.mode == Mode::kOne) {
    if (options.code.empty()) return usage_error("a command code (or run, search, codes, log) is needed");
  } else if (options.mode != Mode::kCodes && !options.code.empty()) {
    // A stray word after a subcommand that has no place for it falls through to the app's own CODE
    // and shows up here, as in "mirtoctl run FC".
    return usage_error("unexpected arguments after the subcommand");
  }
  // OpenDevice takes just the first entry, so a second device outside search is refused rather
  // than ignored.
  if (options.mode != Mode::kSearch && options.devices.size() > 1) return usage_error("give one device (-d)");
  if (!options.devices.empty() && options.port) return usage_error("give a device (-d) or a port (--port), not both");
  return options;
}

}  // namespace mirto::ctl
