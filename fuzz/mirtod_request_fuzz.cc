// mirtod's request head and router on any bytes, taken as the server takes them: the head up to
// its empty line through the head checks, then the body, then the router (a service with no
// device, its journal on a real file). Properties:
// - nothing throws or crashes: the service keeps running;
// - a head with a folded line or two Host lines is never taken, a head over 16 KiB is answered 431;
// - every request that arrived whole is answered exactly once, at once (nothing waits for a
//   device), with a status the service gives, never a 5xx (but 503 from the readiness), and
//   every error as a JSON {"error", "detail"} object;
// - the head's own screening and the answer agree: a screened-out head gets 400, 401 or 403, any
//   other never 401 or 403;
// - nothing but the health and the readiness is answered 2xx under /api/v1 or at /metrics without
//   the token, and nothing at all 2xx to a Host that does not name the service.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api.h"
#include "journal.h"
#include "metrics.h"
#include "request_head.h"
#include "service.h"
#include "support/fuzz_check.h"
#include "support/private_dir.h"

namespace {

using namespace mirto::daemon;

constexpr char kToken[] = "fuzz-token";

struct Rig {
  std::unique_ptr<Journal> journal;
  Metrics metrics;
  std::unique_ptr<Service> service;
  std::unique_ptr<Api> api;
  std::vector<std::string> hosts = AllowedHosts("127.0.0.1", 8421, {"till.example"});
};

Rig& TheRig() {
  static Rig* rig = [] {
    auto* made = new Rig;
    const auto dir = mirto::fuzz::PrivateDir();
    auto opened = Journal::Open((dir / "journal.sqlite3").string(), /*may_be_new=*/true);
    MIRTO_FUZZ_CHECK(std::holds_alternative<std::unique_ptr<Journal>>(opened));
    made->journal = std::get<std::unique_ptr<Journal>>(std::move(opened));
    made->service = std::make_unique<Service>(*made->journal, made->metrics);
    std::filesystem::create_directories(dir / "console");
    std::ofstream(dir / "console" / "index.html") << "<!doctype html><title>console</title>\n";
    ApiOptions options;
    options.token = kToken;
    options.hosts = made->hosts;
    options.cors_origins = {"http://till.example:8080"};
    options.console_dir = (dir / "console").string();
    made->api = std::make_unique<Api>(*made->service, made->metrics, options);
    return made;
  }();
  return *rig;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool IsError(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  return json.is_object() && json.contains("error") && json["error"].is_string() && json.contains("detail") &&
         json["detail"].is_string();
}

void CheckRefusal(const HeadRefusal& refusal) {
  MIRTO_FUZZ_CHECK(refusal.status == 400 || refusal.status == 413 || refusal.status == 415 || refusal.status == 431);
  MIRTO_FUZZ_CHECK(!refusal.error.empty() && !refusal.detail.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& rig = TheRig();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto end = HeadEnd(input, 0);
  if (!end) return 0;   // the server waits for the rest of the head, up to 16 KiB
  const std::string_view head = input.substr(0, *end);
  const std::string lower = Lower(head);

  RequestParser parser;
  LimitParser(parser);
  const auto refusal = TakeHead(head, parser);
  if (head.size() > kMaxHead) MIRTO_FUZZ_CHECK(refusal && refusal->status == 431);
  if (Count(lower, "\r\nhost:") > 1) MIRTO_FUZZ_CHECK(refusal.has_value());
  if (Count(head, "\r\n ") + Count(head, "\r\n\t") > 0) MIRTO_FUZZ_CHECK(refusal.has_value());
  if (refusal) {
    CheckRefusal(*refusal);
    return 0;
  }

  HttpRequest request = RequestOf(parser, false, false);
  const Screening screening = rig.api->Screen(request);
  if (!screening.refused) {
    // The body, as far as it came; one that did not come whole the server would wait for.
    boost::beast::error_code ec;
    std::string_view rest = input.substr(*end);
    parser.eager(true);
    while (!parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(std::min(used, rest.size()));
      if (ec == boost::beast::http::error::need_more || (!ec && used == 0)) return 0;
      if (ec) {
        const auto body_refusal = ReadRefusal(ec);
        MIRTO_FUZZ_CHECK(body_refusal.has_value());
        CheckRefusal(*body_refusal);
        return 0;
      }
    }
    request.body = parser.get().body();
  }

  int calls = 0;
  HttpResponse response;
  rig.api->Handle(request, [&](HttpResponse answer) {
    ++calls;
    response = std::move(answer);
  });
  MIRTO_FUZZ_CHECK(calls == 1);
  const int status = response.status;
  const std::string path = request.target.substr(0, request.target.find('?'));
  static constexpr int kStatuses[] = {200, 204, 400, 401, 403, 404, 405};
  // The readiness says 503 while the service is not ready (it has no device here).
  const bool ready = path == "/api/v1/ready" && status == 503;
  MIRTO_FUZZ_CHECK(ready || std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses));
  if (status >= 400) MIRTO_FUZZ_CHECK(IsError(response.body));
  if (screening.refused) MIRTO_FUZZ_CHECK(status == 400 || status == 401 || status == 403);
  if (!screening.refused) MIRTO_FUZZ_CHECK(status != 401 && status != 403);

  if (status < 300) {
    MIRTO_FUZZ_CHECK(std::find(rig.hosts.begin(), rig.hosts.end(), Lower(request.host)) != rig.hosts.end());
    // The health, the readiness, the API's own description and a preflight are open to all.
    const bool open = path == "/api/v1/health" || path == "/api/v1/ready" || path == "/api/v1/openapi.json" ||
                      request.method == "OPTIONS";
    const bool guarded = path == "/metrics" || path == "/api/v1" || path.starts_with("/api/v1/");
    if (guarded && !open) MIRTO_FUZZ_CHECK(request.authorization == std::string("Bearer ") + kToken);
  }
  return 0;
}
