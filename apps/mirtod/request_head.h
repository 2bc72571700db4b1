// A request head as the service takes it, before any byte of its body is read: Beast's parser
// reads it (at most 16 KiB, a body announced of at most 64 KiB), then what the parser lets pass
// but the service refuses: a folded field line, a field the service reads as one value given
// twice (two Host lines: which one names the service?), a transfer coding other than chunked,
// and a body that is not JSON.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api.h"

namespace mirto::daemon {

inline constexpr std::size_t kMaxBody = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxHead = std::size_t{16} * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// An answer given instead of reading on: the status and the {"error", "detail"} texts.
struct HeadRefusal {
  int status = 400;
  std::string error;
  std::string detail;
};

// Where the empty line that ends a head lies in `received`, looking from `from` on (the bytes
// before it were looked at already); the head's length with that line, or nothing yet.
[[nodiscard]] std::optional<std::size_t> HeadEnd(std::string_view received, std::size_t from);

// Parses `head` (the bytes up to and including the empty line) into `parser`, fresh and set up
// by `LimitParser`; the refusal when the request may not go on.
[[nodiscard]] std::optional<HeadRefusal> TakeHead(std::string_view head, RequestParser& parser);

// The limits a parser reads a request with.
void LimitParser(RequestParser& parser);

// The answer to a read of a head or a body that failed in the parser (too long, malformed), or
// nothing when the connection simply ended or timed out.
[[nodiscard]] std::optional<HeadRefusal> ReadRefusal(const boost::beast::error_code& ec);

// The router's view of a request whose head `TakeHead` accepted; the body comes later.
[[nodiscard]] HttpRequest RequestOf(const RequestParser& parser, bool local_socket, bool tls);

}  // namespace mirto::daemon
