// FormatAnswer with any 256-byte answer frame and any FieldStructure.
// Input: byte 0 FieldStructure, then up to 256 frame bytes (the rest of the frame is zero).
// Properties:
// - no byte outside the frame is read: the frame is a heap block of exactly 256 bytes, so ASan
//   stops any read past it;
// - the line is never over 255 characters and starts with the code and the error code, each as
//   two hexadecimal digits, and nothing else when the count is 2 or less;
// - FieldStructure changes only for an answer to 0x2E with a count above 2, and then to byte 44
//   (or to 0 when byte 44 lies past the count).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "codec/answer_decoding.h"
#include "codec/hex_digits.h"
#include "link/frame.h"
#include "files/text_file.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t field_structure_before = data[0];
  auto frame = std::make_unique<mirto::link::Frame>();
  frame->fill(0);
  const std::size_t frame_bytes = std::min(size - 1, frame->size());
  if (frame_bytes > 0) std::memcpy(frame->data(), data + 1, frame_bytes);

  std::uint8_t field_structure = field_structure_before;
  const std::string line = mirto::codec::FormatAnswer(*frame, field_structure);

  MIRTO_FUZZ_CHECK(line.size() <= mirto::files::kMaxTextLength);
  // Bytes past the count N are not the answer's; what they show is the decoder's choice.
  const std::size_t count = (*frame)[0];
  const std::string code = mirto::codec::HexByte(count >= 1 ? (*frame)[1] : 0);
  const std::string error = mirto::codec::HexByte(count >= 2 ? (*frame)[2] : 0);
  const std::string head = code + "," + error;
  if (count >= 2) {
    MIRTO_FUZZ_CHECK(line.compare(0, head.size(), head) == 0);
  } else {
    MIRTO_FUZZ_CHECK(line.size() == head.size() && line[2] == ',');
  }
  if (count <= 2) MIRTO_FUZZ_CHECK(line.size() == head.size());
  if ((*frame)[1] == 0x2E && count > 2) {
    MIRTO_FUZZ_CHECK(field_structure == (*frame)[44] || (count < 44 && field_structure == 0));
  } else {
    MIRTO_FUZZ_CHECK(field_structure == field_structure_before);
  }
  return 0;
}
