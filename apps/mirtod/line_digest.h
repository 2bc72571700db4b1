// The journal's stand-in for a request's parameter line: HMAC-SHA-256 of the whole line under a
// secret of the service (its token), as 64 hex digits. The journal shows the line with its
// password hidden; a repeated idempotency key is compared with the digest. A plain hash of a line
// whose secret part is a few digits would give that part away to a copy of the journal; a keyed
// one does not, without the secret.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;

namespace mirto::daemon {

// Keyed once: OpenSSL's one-call HMAC looks the digest up and sets the key up again for each
// line, about 70 µs on a cold cache, and every command's "sending" commit waits for it.
class LineDigester {
 public:
  explicit LineDigester(std::string_view secret);
  ~LineDigester();
  LineDigester(const LineDigester&) = delete;
  LineDigester& operator=(const LineDigester&) = delete;

  // Empty when OpenSSL refuses (no line then matches a digest).
  [[nodiscard]] std::string Of(std::string_view line) const;

 private:
  mutable std::mutex mutex_;  // the keyed context is copied, never changed; copies are not made at once
  evp_mac_ctx_st* keyed_ = nullptr;
};

}  // namespace mirto::daemon
