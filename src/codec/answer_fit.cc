#include "codec/answer_fit.h"

#include <cstddef>

#include "codec/command_codes.h"

namespace mirto::codec {
namespace {

// Layout 0x2E: code, error code, a 40-byte text and a 1-byte number (bytes 1..43), the size S in
// byte 44, then two values of S bytes each.
constexpr std::size_t kSizeByte = 44;

}  // namespace

bool AnswerFitsRequest(const link::Frame& /*request*/, const link::Frame& answer) {
  const std::size_t count = answer[0];
  if (answer[1] != kFieldStructureQuery || count < kSizeByte) return true;
  return count == kSizeByte + 2 * static_cast<std::size_t>(answer[kSizeByte]);
}

}  // namespace mirto::codec
