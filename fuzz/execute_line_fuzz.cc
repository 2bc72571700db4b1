// mirto_execute with any parameter line and command code, against a scripted register that
// answers the first request. Input: byte 0 flags (bit 0 the strict rules, bits 1-2 the answer
// buffer: MIRTO_ANSWER_MAX, one less, 1 byte, 0), byte 1 the command code, then the line (cut at
// its first NUL, as a C string is).
// Properties: the result is 0, 1, 3, 4 or one of the negative MIRTO_E codes; a negative result
// sent nothing and opened nothing (but 0x1E's 0x2E query under the strict rules); the answer buffer (on the heap, exactly as large as given, so
// ASan sees a write past it) holds a NUL-terminated line on 0 and the empty string otherwise;
// the port is closed as often as it was opened.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "api/c_handle.h"
#include "mirto/port.hpp"
#include "mirto/mirto.h"
#include "support/fake_clock.h"
#include "support/fuzz_check.h"
#include "support/scripted_port.h"

namespace {

using mirto::testing::Bytes;
using mirto::testing::Reply;

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;

bool IsResult(int rc) {
  switch (rc) {
    case MIRTO_OK: case MIRTO_FAILED: case MIRTO_NO_PORT: case MIRTO_BAD_SPEED:
    case MIRTO_EINVAL: case MIRTO_ESPEED: case MIRTO_ECODE: case MIRTO_ELINE: case MIRTO_ECHARSET:
    case MIRTO_ESPACE: case MIRTO_ENOMEM: case MIRTO_EINPUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool strict = (data[0] & 1) != 0;
  constexpr std::size_t kSizes[] = {MIRTO_ANSWER_MAX, MIRTO_ANSWER_MAX - 1, 1, 0};
  const std::size_t answer_size = kSizes[(data[0] >> 1) & 3];
  const std::uint8_t code = data[1];
  const std::string line(reinterpret_cast<const char*>(data + 2), size - 2);

  // The register takes the request and answers with its code and error code 0.
  const std::uint8_t check = static_cast<std::uint8_t>(0x02 ^ code);
  mirto::testing::FakeClock clock;
  mirto::testing::ScriptedPort port(clock, {Reply{{kNak, kAck, 0x02, 0x02, code, 0x00, check, kNak}}});
  mirto::DeviceOptions options;
  options.path = "/dev/scripted";
  options.timeout_ticks = 0;
  options.lenient = !strict;
  auto opened = mirto::OpenDevice(options, port, clock);
  MIRTO_FUZZ_CHECK(std::holds_alternative<mirto::Device>(opened));
  auto dev = std::make_unique<mirto_device>(std::get<mirto::Device>(std::move(opened)));

  auto answer = std::make_unique<char[]>(answer_size == 0 ? 1 : answer_size);
  const int rc = mirto_execute(dev.get(), code, line.c_str(), answer.get(), answer_size);
  MIRTO_FUZZ_CHECK(IsResult(rc));
  // Under the strict rules 0x1E's value is checked against the size its 0x2E query brings back.
  const bool queried = strict && code == 0x1E && rc == MIRTO_EINPUT;
  if (rc < 0 && !queried) {
    MIRTO_FUZZ_CHECK(port.opens() == 0);
    MIRTO_FUZZ_CHECK(port.sent().empty());
  }
  if (answer_size > 0) {
    MIRTO_FUZZ_CHECK(std::memchr(answer.get(), '\0', answer_size) != nullptr);
    if (rc != MIRTO_OK) MIRTO_FUZZ_CHECK(answer[0] == '\0');
  }
  MIRTO_FUZZ_CHECK(port.closes() == port.opens());
  MIRTO_FUZZ_CHECK(port.faults().empty() || port.opens() > 0);
  return 0;
}
