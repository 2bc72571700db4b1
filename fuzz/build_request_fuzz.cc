// BuildRequest with any command code, any FieldStructure and any parameter line.
// Input: byte 0 the command code, byte 1 FieldStructure, the rest the line (cut at 255 like every
// text of the driver). Properties:
// - nothing is written outside the Frame (canaries on both sides of it, ASan for the rest);
// - the written bytes are a prefix of the frame: byte 0, byte 1 and the fields back to back, and
//   what they hold does not depend on what the frame held before (the frame is filled twice, with
//   two different patterns; a byte that differs afterwards was not written);
// - byte 1 is the code; for 0x1E with a size up to 245 the count is size + 9 and the fields end at
//   byte 9 + size.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/request_encoding.h"
#include "link/frame.h"
#include "files/text_file.h"
#include "support/fuzz_check.h"

namespace {

constexpr std::size_t kCanaryLength = 32;

struct GuardedFrame {
  std::array<std::uint8_t, kCanaryLength> before;
  mirto::link::Frame frame;
  std::array<std::uint8_t, kCanaryLength> after;
};

void Fill(GuardedFrame& guarded, std::uint8_t pattern) {
  guarded.before.fill(0xAA);
  guarded.frame.fill(pattern);
  guarded.after.fill(0xAA);
}

bool CanariesIntact(const GuardedFrame& guarded) {
  auto is_canary = [](std::uint8_t b) { return b == 0xAA; };
  return std::all_of(guarded.before.begin(), guarded.before.end(), is_canary) &&
         std::all_of(guarded.after.begin(), guarded.after.end(), is_canary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t code = data[0];
  const std::uint8_t field_structure = data[1];
  std::string_view line(reinterpret_cast<const char*>(data + 2), size - 2);
  line = line.substr(0, mirto::files::kMaxTextLength);

  static GuardedFrame first;
  static GuardedFrame second;
  Fill(first, 0x5A);
  Fill(second, 0xC3);
  mirto::codec::BuildRequest(first.frame, code, line, field_structure);
  mirto::codec::BuildRequest(second.frame, code, line, field_structure);
  MIRTO_FUZZ_CHECK(CanariesIntact(first));
  MIRTO_FUZZ_CHECK(CanariesIntact(second));

  // Written bytes: the same in both frames. They must form a prefix.
  std::size_t written = 0;
  while (written < first.frame.size() && first.frame[written] == second.frame[written]) ++written;
  for (std::size_t i = written; i < first.frame.size(); ++i) {
    MIRTO_FUZZ_CHECK(first.frame[i] == 0x5A && second.frame[i] == 0xC3);
  }
  MIRTO_FUZZ_CHECK(written >= 2);
  MIRTO_FUZZ_CHECK(first.frame[1] == code);
  if (code == 0x1E && field_structure <= 245) {
    MIRTO_FUZZ_CHECK(first.frame[0] == field_structure + 9);
    MIRTO_FUZZ_CHECK(written == 10u + field_structure);
  }
  return 0;
}
