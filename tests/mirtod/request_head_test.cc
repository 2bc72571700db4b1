// Request heads as the server takes them before any body: one row per head it refuses or lets
// pass, the 16 KiB edge, and the end of a head found across reads.
#include "request_head.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <string>

namespace mirto::daemon {
namespace {

std::optional<HeadRefusal> Take(const std::string& head) {
  RequestParser parser;
  LimitParser(parser);
  return TakeHead(head, parser);
}

// A head with a Host line and `fields`, ended.
std::string Head(const std::string& start, const std::string& fields) {
  return start + "\r\nHost: 127.0.0.1:8421\r\n" + fields + "\r\n";
}

TEST(RequestHeadTest, RefusesWhatTheParserLetsPass) {
  struct Case {
    const char* what;
    std::string head;
    int status;   // 0: taken
  };
  const std::string post = "POST /api/v1/devices/a/commands HTTP/1.1";
  const Case cases[] = {
      {"a plain GET", Head("GET /api/v1/devices HTTP/1.1", ""), 0},
      {"a JSON body", Head(post, "Content-Type: application/json\r\nContent-Length: 2\r\n"), 0},
      {"JSON with a charset, any case", Head(post, "Content-Type: Application/JSON ; charset=utf-8\r\nContent-Length: 2\r\n"), 0},
      {"no body, no type", Head(post, "Content-Length: 0\r\n"), 0},
      {"two Host lines", Head("GET / HTTP/1.1", "Host: evil.example\r\n"), 400},
      {"two Host lines, other case", Head("GET / HTTP/1.1", "host: 127.0.0.1:8421\r\n"), 400},
      {"two Authorization lines", Head("GET / HTTP/1.1", "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n"), 400},
      {"two Idempotency-Key lines", Head(post, "Idempotency-Key: a\r\nidempotency-key: b\r\n"), 400},
      {"a folded line", Head("GET / HTTP/1.1", "X-A: one\r\n two\r\n"), 400},
      {"a folded line with a tab", Head("GET / HTTP/1.1", "Authorization: Bearer\r\n\tabc\r\n"), 400},
      {"a line that starts with a space after the request line", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
      {"a malformed request line", "GET\r\nHost: x\r\n\r\n", 400},
      {"a field without a name", Head("GET / HTTP/1.1", ": x\r\n"), 400},
      {"two lengths that differ", Head(post, "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 3\r\n"), 400},
      {"a length and chunked", Head(post, "Content-Type: application/json\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"a coding other than chunked", Head(post, "Content-Type: application/json\r\nTransfer-Encoding: gzip\r\n"), 400},
      {"a body over 64 KiB", Head(post, "Content-Type: application/json\r\nContent-Length: 65537\r\n"), 413},
      {"a body of 64 KiB", Head(post, "Content-Type: application/json\r\nContent-Length: 65536\r\n"), 0},
      {"a body of no type", Head(post, "Content-Length: 2\r\n"), 415},
      {"a text body", Head(post, "Content-Type: text/plain\r\nContent-Length: 2\r\n"), 415},
      {"a form", Head(post, "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2\r\n"), 415},
      {"JSON by another name", Head(post, "Content-Type: application/jsonp\r\nContent-Length: 2\r\n"), 415},
      {"a chunked text body", Head(post, "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"), 415},
      {"two types", Head(post, "Content-Type: application/json\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"), 400},
  };
  for (const Case& c : cases) {
    const auto refusal = Take(c.head);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.what << (refusal ? ": " + refusal->detail : "");
    if (refusal) {
      EXPECT_FALSE(refusal->error.empty() || refusal->detail.empty()) << c.what;
    }
  }
}

TEST(RequestHeadTest, TakesHeadsUpTo16KiB) {
  const std::string start = "GET /api/v1/health HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  const std::string at_limit = start + std::string(kMaxHead - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(at_limit.size(), kMaxHead);
  EXPECT_EQ(Take(at_limit), std::nullopt);
  const auto over = Take(start + std::string(kMaxHead - start.size() - end.size() + 1, 'a') + end);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->status, 431);
}

TEST(RequestHeadTest, FindsTheEndOfAHeadAcrossReads) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // However the bytes arrive, the end is found once all of it is there, never before.
  for (std::size_t cut = 0; cut <= head.size(); ++cut) {
    const std::string received = head + "next";
    const auto first = HeadEnd(std::string_view(received).substr(0, cut), 0);
    if (cut < head.size()) {
      EXPECT_EQ(first, std::nullopt) << cut;
      EXPECT_EQ(HeadEnd(received, cut), head.size()) << cut;
    } else {
      EXPECT_EQ(first, head.size());
    }
  }
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\r\nHost: h\r\n", 0), std::nullopt);
}

TEST(RequestHeadTest, ReadFailuresAnswerOnlyWhenSomebodyListens) {
  EXPECT_EQ(ReadRefusal(boost::beast::http::error::body_limit)->status, 413);
  EXPECT_EQ(ReadRefusal(boost::beast::http::error::header_limit)->status, 431);
  EXPECT_EQ(ReadRefusal(boost::beast::http::error::bad_chunk)->status, 400);
  EXPECT_EQ(ReadRefusal(boost::beast::http::error::end_of_stream), std::nullopt);
  EXPECT_EQ(ReadRefusal(boost::beast::http::error::partial_message), std::nullopt);
  EXPECT_EQ(ReadRefusal(boost::asio::error::operation_aborted), std::nullopt);
  EXPECT_EQ(ReadRefusal(boost::beast::error::timeout), std::nullopt);
}

TEST(RequestHeadTest, TheRouterSeesTheFieldsItReads) {
  RequestParser parser;
  LimitParser(parser);
  const std::string head = Head("POST /api/v1/devices/a/commands?x=1 HTTP/1.1",
                                "Authorization: Bearer t\r\nOrigin: http://o\r\nIdempotency-Key: k\r\n"
                                "Content-Type: application/json\r\nContent-Length: 2\r\n");
  ASSERT_EQ(TakeHead(head, parser), std::nullopt);
  const HttpRequest request = RequestOf(parser, false, true);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/devices/a/commands?x=1");
  EXPECT_EQ(request.host, "127.0.0.1:8421");
  EXPECT_EQ(request.authorization, "Bearer t");
  EXPECT_EQ(request.origin, "http://o");
  EXPECT_EQ(request.idempotency_key, "k");
  EXPECT_TRUE(request.tls);
  EXPECT_FALSE(request.local_socket);
  EXPECT_TRUE(request.body.empty());
  EXPECT_FALSE(parser.is_done());   // the body is still to come
}

}  // namespace
}  // namespace mirto::daemon
