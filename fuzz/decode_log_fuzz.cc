// The exchange log reader with any bytes at all (a log is outside input: a file anyone may have
// written). Properties: it returns; every entry's record number is between 0 and the number of
// lines; a block has at most 258 bytes (STX, count, 255 bytes, check byte); an answer block's
// code and error code, when set, are its bytes 2 and 3.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/log_decoding.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view log(reinterpret_cast<const char*>(data), size);
  const auto lines = static_cast<int>(std::count(log.begin(), log.end(), '\n')) + 1;
  for (const mirto::LogEntry& entry : mirto::api::DecodeLogText(log)) {
    MIRTO_FUZZ_CHECK(entry.record >= 0 && entry.record <= lines);
    MIRTO_FUZZ_CHECK(entry.bytes.size() <= 258);
    if (entry.kind == mirto::LogEntry::Kind::AnswerBlock) {
      if (entry.code) MIRTO_FUZZ_CHECK(entry.bytes.size() > 2 && *entry.code == entry.bytes[2]);
      if (entry.error_code) MIRTO_FUZZ_CHECK(entry.bytes.size() > 3 && *entry.error_code == entry.bytes[3]);
    }
  }
  return 0;
}
