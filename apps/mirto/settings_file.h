// The settings file: key and value lines that set SpeedCode ("DSPEED="), LogEnabled ("LOG_ON=")
// and ConfigPath ("PATH_D="). Read at start from "mirtof.cfg" in the current directory (created
// with four default lines when it does not exist); written as four lines to ConfigPath after the
// register's exchange parameters were changed. A failed file operation is the error stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirto/mirto.hpp"

namespace mirto::frontend {

// The exchange's own settings: the time-out and the log.
struct ExchangeSettings {
  std::uint8_t TimeoutTicks = kDefaultTimeoutTicks;
  bool LogEnabled = false;
  std::string LogPath = kExchangeLogName;  // the exchange log, when LogEnabled
};

// The run's settings: the command's (speed code, port number, the exchange's time-out and log)
// and where the settings file keeps them. One instance lives for the run; who writes what:
// LoadSettings (SpeedCode, Exchange.LogEnabled, ConfigPath), the batch run (PortNumber), command
// execution after a successful 0x14 (SpeedCode, Exchange.TimeoutTicks).
struct Settings {
  std::uint8_t SpeedCode = 0;  // a settings file just created is not read back: this run keeps 0
  std::uint8_t PortNumber = 0;
  ExchangeSettings Exchange;
  std::string ConfigPath;
};

inline constexpr char kStartupSettingsName[] = "mirtof.cfg";
inline constexpr char kDefaultConfigName[] = "mirto.cfg";
inline constexpr std::size_t kKeyLength = 7;  // "=" included
inline constexpr char kSpeedKey[] = "DSPEED=";
inline constexpr char kLogKey[] = "LOG_ON=";
inline constexpr char kPathKey[] = "PATH_D=";

// Reads "mirtof.cfg", or creates it; a created file is not read back, so this run keeps the
// start values.
void LoadSettings(Settings& settings);
// Replaces the file at ConfigPath with the four lines; an empty ConfigPath writes them to
// standard output instead.
void SaveSettings(const Settings& settings);

// The text without its leading blanks (0x20 only).
[[nodiscard]] std::string TrimLeadingSpaces(std::string_view text);

// One whole number: leading blanks, at most one sign, then decimal digits within a signed 32-bit
// integer, or "$" and hexadecimal digits within 32 bits; nothing behind the digits.
[[nodiscard]] std::optional<std::int32_t> ParseWholeNumber(std::string_view text);

// One line as read from the file: blank lines, comments and unknown keys change nothing.
void ApplySettingLine(std::string_view line, Settings& settings);

// Lines 2 and 3 as SaveSettings writes them, without their line ends.
[[nodiscard]] std::string SpeedLine(std::uint8_t speed_code);
[[nodiscard]] std::string LogLine(bool log_enabled);

}  // namespace mirto::frontend
