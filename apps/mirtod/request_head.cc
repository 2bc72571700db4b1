#include "request_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

namespace mirto::daemon {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kEnd = "\r\n\r\n";

// The fields the service reads as one value: a second line of any of them is refused, since the
// service and whatever stands in front of it might each take another one.
constexpr std::string_view kSingleFields[] = {"Host", "Authorization", "Origin", "Content-Type", "Idempotency-Key"};

constexpr std::string_view kJson = "application/json";

// The media type without its parameters ("application/json; charset=utf-8" is JSON).
bool IsJson(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return beast::iequals(type, kJson);
}

HeadRefusal BadRequest(std::string detail) { return {400, "bad request", std::move(detail)}; }

HeadRefusal HeadTooLarge() { return {431, "request head too large", "a request head may hold at most 16 KiB"}; }

HeadRefusal BodyTooLarge() { return {413, "body too large", "a body may hold at most 64 KiB"}; }

}  // namespace

std::optional<std::size_t> HeadEnd(std::string_view received, std::size_t from) {
  // The end may straddle what was looked at and what came since.
  const std::size_t start = from < kEnd.size() ? 0 : from - (kEnd.size() - 1);
  const auto at = received.find(kEnd, start);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kEnd.size();
}

void LimitParser(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead));
  parser.body_limit(kMaxBody);
}

std::optional<HeadRefusal> TakeHead(std::string_view head, RequestParser& parser) {
  if (head.size() > kMaxHead) return HeadTooLarge();
  // Obsolete line folding (a field line that starts with a space or a tab): the parser joins it
  // to the line before, which another reader of the same bytes may not do.
  if (head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos) {
    return BadRequest("a folded header line");
  }
  beast::error_code ec;
  parser.eager(false);
  (void)parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec == http::error::header_limit) return HeadTooLarge();
  if (ec == http::error::body_limit) return BodyTooLarge();
  if (ec || !parser.is_header_done()) {
    return BadRequest("a malformed request head" + (ec ? ": " + ec.message() : std::string()));
  }
  const auto& message = parser.get();
  for (const std::string_view name : kSingleFields) {
    if (message.count(name) > 1) return BadRequest("two " + std::string(name) + " header lines");
  }
  if (message.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    return BadRequest("a transfer coding other than chunked");
  }
  if (!message.target().starts_with('/')) return BadRequest("the request target must be a path");
  const bool body = parser.chunked() || parser.content_length().value_or(0) > 0;
  if (body && !IsJson(message[http::field::content_type])) {
    return HeadRefusal{415, "unsupported media type", "a body must be sent as Content-Type: application/json"};
  }
  return std::nullopt;
}

std::optional<HeadRefusal> ReadRefusal(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return HeadTooLarge();
  if (ec == http::error::body_limit) return BodyTooLarge();
  // The client went or took too long: there is nobody to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more ||
      ec.category() != http::make_error_code(http::error::bad_method).category()) {
    return std::nullopt;
  }
  return BadRequest("a malformed request: " + ec.message());
}

HttpRequest RequestOf(const RequestParser& parser, bool local_socket, bool tls) {
  const auto& message = parser.get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.host = std::string(message[http::field::host]);
  request.authorization = std::string(message[http::field::authorization]);
  request.origin = std::string(message[http::field::origin]);
  request.idempotency_key = std::string(message["Idempotency-Key"]);
  request.access_control_request_method = std::string(message[http::field::access_control_request_method]);
  request.local_socket = local_socket;
  request.tls = tls;
  return request;
}

}  // namespace mirto::daemon
