#include "line_digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace mirto::daemon {

std::string LineDigest(std::string_view secret, std::string_view line) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // HMAC takes an empty key as well; a NULL key pointer with length 0 would not be accepted.
  static constexpr unsigned char kNoKey = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(secret.data());
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(line.data()),
           line.size(), digest.data(), &size) == nullptr) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace mirto::daemon
