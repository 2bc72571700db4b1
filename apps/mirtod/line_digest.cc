/*
 * Keys one HMAC context in the constructor, then starts each digest from a copy of it, so the key
 * setup is not repeated per line. If a step of the setup fails, the keyed context stays null and
 * every later digest comes back empty. The mutex covers just the copying; the hashing works on the
 * caller's own copy, so threads can hash side by side.
 */
#include "line_digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>

namespace mirto::daemon {

LineDigester::LineDigester(std::string_view secret) {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) return;
  keyed_ = EVP_MAC_CTX_new(hmac);
  EVP_MAC_free(hmac);  // the context holds its own reference
  if (keyed_ == nullptr) return;
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the name with strlen.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // HMAC takes an empty key as well; a NULL key pointer with length 0 would not be accepted.
  static constexpr unsigned char kNoKey = 0;
  const auto* key = secret.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(secret.data());
  if (EVP_MAC_init(keyed_, key, secret.size(), params) != 1) {
    EVP_MAC_CTX_free(keyed_);
    keyed_ = nullptr;
  }
}

LineDigester::~LineDigester() { EVP_MAC_CTX_free(keyed_); }

std::string LineDigester::Of(std::string_view line) const {
  EVP_MAC_CTX* ctx = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (keyed_ != nullptr) ctx = EVP_MAC_CTX_dup(keyed_);
  }
  if (ctx == nullptr) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  std::size_t size = 0;
  const bool made = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(line.data()), line.size()) == 1 &&
                    EVP_MAC_final(ctx, digest.data(), &size, digest.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!made) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: byte 0xA3 gives "a3", and 32 bytes give 64 digits.
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace mirto::daemon
