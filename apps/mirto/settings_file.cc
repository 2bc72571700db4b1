#include "settings_file.h"

#include "file_or_stop.h"
#include "stop_signals.h"
#include "files/text_file.h"

namespace mirto::frontend {
namespace {

constexpr char kCommentLine[] =
    "; \x94\xA0\xA9\xAB \xAA\xAE\xAD\xE4\xA8\xA3\xE3\xE0\xA0\xE6\xA8\xA8 \xA4\xE0\xA0\xA9\xA2\xA5\xE0\xA0 "
    "mirto.exe ";  // ; Файл конфигурации драйвера mirto.exe
constexpr char kCreatedLogLine[] = "LOG_ON=0";

constexpr std::uint8_t kLowestSpeedValue = 1;
constexpr std::uint8_t kHighestSpeedValue = 8;

std::optional<std::uint8_t> DigitValue(char c, bool hexadecimal) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (!hexadecimal) return std::nullopt;
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

// Both settings are one byte wide: a number outside 0..255 counts by its low eight bits (257 as
// 1, 256 as 0, -1 as 255), as the DOS driver took such values, so files written for it keep
// their meaning.
std::optional<std::uint8_t> SettingByte(std::string_view value) {
  std::optional<std::int32_t> number = ParseWholeNumber(value);
  if (!number) return std::nullopt;
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(*number) & 0xFFu);
}

void CreateStartupFile() {
  files::TextWriter file =
      ValueOrStop(files::TextWriter::TryOpen(kStartupSettingsName, files::TextWriter::Mode::Create,
                                               StopFlag()));
  StopIfFailed(file.TryWriteLine(kCommentLine));
  StopIfFailed(file.TryWriteLine(SpeedLine(kDefaultSpeedCode)));  // DSPEED=1
  StopIfFailed(file.TryWriteLine(kCreatedLogLine));
  StopIfFailed(file.TryWriteLine(std::string(kPathKey) +
                                 ValueOrStop(files::TryFullPathInCurrentDirectory(kDefaultConfigName))));
  StopIfFailed(file.TryClose());
}

}  // namespace

std::string TrimLeadingSpaces(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hexadecimal = false;
  if (i < text.size() && text[i] == '$') {
    hexadecimal = true;
    ++i;
  }
  if (i == text.size()) return std::nullopt;  // empty, a sign alone, "$" alone

  const std::uint64_t base = hexadecimal ? 16 : 10;
  // Decimal: a signed 32-bit integer; hexadecimal: all 32 bits.
  const std::uint64_t limit = hexadecimal ? 0xFFFFFFFFu : (negative ? 0x80000000u : 0x7FFFFFFFu);
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    std::optional<std::uint8_t> digit = DigitValue(text[i], hexadecimal);
    if (!digit) return std::nullopt;  // a trailing blank or anything else
    magnitude = magnitude * base + *digit;
    if (magnitude > limit) return std::nullopt;
  }
  // Two's complement on 32 bits: "$FFFFFFFF" is -1.
  std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  return static_cast<std::int32_t>(bits);
}

void ApplySettingLine(std::string_view line, Settings& settings) {
  std::string text = TrimLeadingSpaces(line);
  if (text.empty() || text[0] == ';') return;
  // A key with nothing behind it leaves its setting as it was.
  if (text.size() <= kKeyLength) return;
  std::string_view key = std::string_view(text).substr(0, kKeyLength);
  std::string_view value = std::string_view(text).substr(kKeyLength);
  if (key == kSpeedKey) {
    std::optional<std::uint8_t> byte = SettingByte(value);
    settings.SpeedCode = byte && *byte >= kLowestSpeedValue && *byte <= kHighestSpeedValue ? *byte : 0;
  } else if (key == kLogKey) {
    std::optional<std::uint8_t> byte = SettingByte(value);
    settings.Exchange.LogEnabled = byte && *byte != 0;
  } else if (key == kPathKey) {
    settings.ConfigPath = std::string(value);
  }
}

void LoadSettings(Settings& settings) {
  // Lines whole: a PATH_D of a deep working directory is longer than 255 characters, and a cut one
  // would name a file in some other folder.
  std::optional<files::TextReader> file =
      ValueOrStop(files::TextReader::TryOpen(kStartupSettingsName, files::kMaxSettingsLineLength,
                                               StopFlag()));
  if (!file) {
    CreateStartupFile();
    return;
  }
  while (!file->AtEnd()) ApplySettingLine(file->ReadLine(), settings);
  StopIfFailed(file->Failure());
  StopIfFailed(file->TryClose());
}

std::string SpeedLine(std::uint8_t speed_code) {
  // One character: the digit, or for a code above 9 the character 48 + code, modulo 256.
  return std::string(kSpeedKey) + static_cast<char>(static_cast<std::uint8_t>('0' + speed_code));
}

std::string LogLine(bool log_enabled) { return std::string(kLogKey) + (log_enabled ? '1' : '0'); }

void SaveSettings(const Settings& settings) {
  // The whole ConfigPath names the file: no cut at the 79th character as on DOS, where it could
  // make the driver write to a different, shortened path.
  files::TextWriter file =
      ValueOrStop(files::TextWriter::TryOpen(settings.ConfigPath, files::TextWriter::Mode::Create,
                                               StopFlag()));
  StopIfFailed(file.TryWriteLine(kCommentLine));
  StopIfFailed(file.TryWriteLine(SpeedLine(settings.SpeedCode)));
  StopIfFailed(file.TryWriteLine(LogLine(settings.Exchange.LogEnabled)));
  StopIfFailed(file.TryWriteLine(std::string(kPathKey) + settings.ConfigPath));
  StopIfFailed(file.TryClose());
}

}  // namespace mirto::frontend
