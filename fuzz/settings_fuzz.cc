// LoadSettings on any "mirtof.cfg" (in the fuzzer's private directory), and the whole-number
// reader on any text. Properties:
// - reading never changes the file;
// - SpeedCode ends 0..8, ConfigPath at most 248 characters without CR or Ctrl-Z;
// - ParseWholeNumber agrees with an independent reading of the same syntax (below);
// - what SaveSettings writes, LoadSettings reads back as the same settings.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "settings_file.h"
#include "link/settings.h"
#include "files/text_file.h"
#include "support/fuzz_check.h"
#include "support/private_dir.h"

namespace {

// Blanks, at most one sign, then decimal digits (a signed 32-bit value) or "$" and hexadecimal
// digits (any 32 bits, taken as two's complement), and nothing else.
std::optional<std::int32_t> ReferenceWholeNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (base == 10) {
    const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (magnitude > 0x80000000ULL || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  if (magnitude > 0xFFFFFFFFULL) return std::nullopt;
  std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  return static_cast<std::int32_t>(bits);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::current_path(mirto::fuzz::PrivateDir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view number_text = bytes.substr(0, mirto::files::kMaxTextLength);
  MIRTO_FUZZ_CHECK(mirto::frontend::ParseWholeNumber(number_text) == ReferenceWholeNumber(number_text));

  const std::filesystem::path startup = mirto::fuzz::PrivateDir() / mirto::frontend::kStartupSettingsName;
  WriteFile(startup, bytes);
  mirto::frontend::Settings settings;
  mirto::frontend::LoadSettings(settings);
  MIRTO_FUZZ_CHECK(ReadFile(startup) == bytes);
  MIRTO_FUZZ_CHECK(settings.SpeedCode <= 8);
  MIRTO_FUZZ_CHECK(settings.ConfigPath.size() <= mirto::files::kMaxSettingsLineLength - mirto::frontend::kKeyLength);
  MIRTO_FUZZ_CHECK(settings.ConfigPath.find_first_of("\r\x1A") == std::string::npos);
  MIRTO_FUZZ_CHECK(settings.Exchange.TimeoutTicks == 3 && settings.PortNumber == 0);

  // Round trip through the writer, with the start-up file as ConfigPath.
  mirto::frontend::Settings saved = settings;
  saved.ConfigPath = startup.string();
  mirto::frontend::SaveSettings(saved);
  mirto::frontend::Settings reread;
  mirto::frontend::LoadSettings(reread);
  MIRTO_FUZZ_CHECK(reread.SpeedCode == saved.SpeedCode);
  MIRTO_FUZZ_CHECK(reread.Exchange.LogEnabled == saved.Exchange.LogEnabled);
  MIRTO_FUZZ_CHECK(reread.ConfigPath == saved.ConfigPath);
  return 0;
}
