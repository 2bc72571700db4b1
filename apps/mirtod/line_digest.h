// The journal's stand-in for a request's parameter line: HMAC-SHA-256 of the whole line under a
// secret of the service (its token), as 64 hex digits. The journal shows the line with its
// password hidden; a repeated idempotency key is compared with the digest. A plain hash of a line
// whose secret part is a few digits would give that part away to a copy of the journal; a keyed
// one does not, without the secret.
#pragma once

#include <string>
#include <string_view>

namespace mirto::daemon {

[[nodiscard]] std::string LineDigest(std::string_view secret, std::string_view line);

}  // namespace mirto::daemon
