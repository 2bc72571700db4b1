/*
 * Answers HTTP requests for the console's files, the metrics and the JSON API under /api/v1.
 * Handle takes one snapshot of the options, runs Check on the head, answers preflights, static
 * files, health, readiness and the API description itself and leaves the rest to Route, which
 * takes the path apart and calls the Service. Its outcomes become responses through the Json
 * overloads, then pass a wrapper that adds the CORS headers and one that counts, logs and
 * delivers. The options and the readiness probes are shared between calls under mutex_.
 */
#include "api.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "code_json.h"
#include "config.h"
#include "console_files.h"
#include "log.h"
#include "mirto/mirto.hpp"
#include "openapi_document.h"

namespace mirto::daemon {
namespace {

constexpr char kApi[] = "/api/v1";
constexpr int kJournalPageDefault = 100;
// The refusal text in JournalQueryOf spells this maximum out as 1..1000, so the two have to change
// together.
constexpr int kJournalPageMax = 1000;

std::string Lower(std::string text) {
  // The unsigned char matters: std::tolower is undefined for a negative value, which a plain char
  // above 127 may be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// %XX decoding of one path segment or query value; nothing when malformed or when it would
// smuggle a NUL in, or a separator into what names a place (a device). A key is text: any slash
// it holds is its own, as a query value's is.
std::optional<std::string> Unescape(std::string_view text, bool slash_is_text = false) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two digits must follow the percent sign: for "%4" the size is 2 and i + 2 is 2, so it is
      // refused, while "%41" passes and gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      unsigned value = 0;   // unsigned: "%-1" is no escape
      const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      // from_chars stops at the first character that is no hex digit, so "%4G" leaves end one
      // short and is refused.
      if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
      c = static_cast<char>(value);
      i += 2;
    }
    // This looks at the decoded byte, so "%2F" and "%00" are caught just as the raw characters
    // are.
    if (c == '\0' || (c == '/' && !slash_is_text)) return std::nullopt;
    out += c;
  }
  return out;
}

// The segments between slashes, empty ones included: "devices/" is not "devices".
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto slash = path.find('/');
    // At the last segment slash is npos and substr takes all that is left, so the result has at
    // least one element, even for an empty path.
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// A request target taken apart at its first '?'.
struct Target {
  std::string path;
  std::string query;
};

// The query comes without its question mark; "/metrics" and "/metrics?" both give an empty one.
Target SplitTarget(const std::string& target) {
  const auto question = target.find('?');
  if (question == std::string::npos) return {target, ""};
  return {target.substr(0, question), target.substr(question + 1)};
}

// The slash belongs to the prefix so that a path like "/api/v10" is not taken for this API; Handle
// looks for such a path among the console's files.
bool IsApi(const std::string& path) { return path == kApi || path.starts_with(std::string(kApi) + "/"); }

// The console's files, the health, the readiness, the API's description and a preflight are
// open; the rest of the API and the metrics need the token.
bool NeedsToken(const std::string& method, const std::string& path) {
  // Browsers send a preflight without the Authorization header, so asking for a token here would
  // stop a cross-origin call before it starts.
  if (method == "OPTIONS") return false;
  if (path == "/metrics") return true;
  const std::string api(kApi);
  return IsApi(path) && path != api + "/health" && path != api + "/ready" && path != api + "/openapi.json";
}

// The first item with the name wins, and the name is compared undecoded. An absent name gives
// nothing, a name without "=" an empty text; callers tell the two apart.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (item.substr(0, eq) == name) {
      // A value that does not decode becomes the byte 0x01 instead of nothing, so the caller still
      // sees a parameter that was given and puts it through its checks. Integer refuses it, where
      // nothing would pass as "not asked for".
      return eq == std::string_view::npos ? std::string() : Unescape(item.substr(eq + 1), true).value_or("\x01");
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The whole text must be one decimal number within low..high. from_chars takes no leading space or
// plus sign and reports overflow as an error, and the end check turns down a tail, so "+5" and
// "12x" both give nothing.
std::optional<std::int64_t> Integer(const std::string& text, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

HttpResponse Json(int status, const nlohmann::ordered_json& body, int retry_after_s = 0) {
  HttpResponse response;
  response.status = status;
  // Without the replace handler dump throws on bytes that are not UTF-8, and error details quote
  // text from the request, such as its Host header.
  response.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  if (retry_after_s > 0) response.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
  return response;
}

// The HTTP door's one map of the core's outcomes: a view is 200, a refusal its fault's status.
HttpResponse Json(const Outcome& outcome) {
  if (const auto* view = std::get_if<nlohmann::ordered_json>(&outcome)) return Json(200, *view);
  const Refused& refused = std::get<Refused>(outcome);
  return Json(FaultStatus(refused.fault), RefusalJson(refused), refused.retry_after_s);
}

// An error of the HTTP door's own (a route, a method, a header), beside the core's.
HttpResponse Error(int status, std::string error, std::string detail) {
  return Json(status, {{"error", std::move(error)}, {"detail", std::move(detail)}});
}

// GET /api/v1/health: 200 while the journal takes writes, 503 with the reason when not.
HttpResponse Health(const JournalHealth& journal) {
  nlohmann::ordered_json state = {{"writable", journal.writable}, {"unrecorded", journal.unrecorded}};
  if (!journal.detail.empty()) state["detail"] = journal.detail;
  // writable alone decides the status code; lost only picks between the two wordings of a 503.
  return Json(journal.writable ? 200 : 503,
              {{"status", journal.writable ? "ok" : (journal.lost ? "journal lost" : "journal not writable")},
               {"version", Version()},
               {"journal", std::move(state)}});
}

Refused BadRequest(std::string detail) { return Refused{Fault::kBadRequest, std::move(detail)}; }

bool SameToken(const std::string& given, const std::string& token) {
  // Compared in constant time: a token must not leak a byte at a time through response times.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The extension is compared as written, so "A.PNG", like a name without a dot, ends up as plain
// text.
const char* ContentType(const std::string& name) {
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  return "text/plain; charset=utf-8";
}

nlohmann::ordered_json CodesJson() {
  nlohmann::ordered_json codes = nlohmann::ordered_json::array();
  for (const CodeInfo& info : Codes()) codes.push_back(apps::CodeJson(info));
  return {{"codes", std::move(codes)}};
}

// GET /api/v1/journal's query: since=ID (oldest first) or before=ID (newest first), limit=N,
// device=NAME, key=TEXT (keys that hold it).
std::variant<JournalQuery, Refused> JournalQueryOf(std::string_view query) {
  JournalQuery q;
  q.limit = kJournalPageDefault;
  if (const auto text = QueryValue(query, "since")) {
    const auto value = Integer(*text, 0, INT64_MAX);
    if (!value) return BadRequest("since must be a journal id (0 or more)");
    q.since = *value;
  }
  if (const auto text = QueryValue(query, "before")) {
    const auto value = Integer(*text, 1, INT64_MAX);
    if (!value) return BadRequest("before must be a journal id (1 or more)");
    // The two bounds ask for opposite orders, so they cannot be combined. One test is enough:
    // since has already been parsed when before is reached.
    if (QueryValue(query, "since")) return BadRequest("give since or before, not both");
    q.before = *value;
  }
  if (const auto text = QueryValue(query, "limit")) {
    const auto value = Integer(*text, 1, kJournalPageMax);
    if (!value) return BadRequest("limit must be 1..1000");
    q.limit = static_cast<int>(*value);
  }
  if (const auto text = QueryValue(query, "device")) {
    // An empty value skips the name check and goes into the query as empty text; key below is
    // treated the same way.
    if (!text->empty() && !ValidDeviceName(*text)) return BadRequest("device must be a device name");
    q.device = *text;
  }
  if (const auto text = QueryValue(query, "key")) {
    if (!text->empty() && KeyFault(*text)) return BadRequest("key must be 1..128 printable characters");
    q.key_part = *text;
  }
  return q;
}

// A command's body or a batch, read once, here; the Idempotency-Key header, when given, is a
// single command's key (a batch's commands carry their own).
std::variant<CommandBody, CommandBatch, Refused> ReadCommand(const HttpRequest& request) {
  auto parsed = ParseCommandRequest(request.body);
  if (const auto* fault = std::get_if<BodyError>(&parsed)) return BodyRefusal(*fault);
  const std::string& header_key = request.idempotency_key;
  if (auto* batch = std::get_if<CommandBatch>(&parsed)) {
    if (!header_key.empty()) {
      return BadRequest("a batch takes no Idempotency-Key header: each of its commands has its own \"key\"");
    }
    return std::move(*batch);
  }
  CommandBody body = std::get<CommandBody>(std::move(parsed));
  if (!header_key.empty()) {
    if (auto fault = KeyFault(header_key)) return BadRequest(*fault);
    // The same key in both places is accepted. Two different ones are refused, since body.key
    // holds one and the other would be dropped without a word.
    if (!body.key.empty() && body.key != header_key) return BadRequest("the Idempotency-Key header and \"key\" differ");
    body.key = header_key;
  }
  return body;
}

// A batch's answer: 200 with each command's answer in its place, each with the status it would
// have had alone.
HttpResponse Json(const std::vector<Outcome>& outcomes) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const Outcome& outcome : outcomes) {
    if (const auto* view = std::get_if<nlohmann::ordered_json>(&outcome)) {
      // The outcomes are const, so the view is copied before "status" is added to it.
      nlohmann::ordered_json entry = *view;
      entry["status"] = 200;
      results.push_back(std::move(entry));
    } else {
      const Refused& refused = std::get<Refused>(outcome);
      // The batch has one set of headers and is a 200 as a whole, so a refused command's
      // retry_after_s sets no Retry-After header here as it does for a single command.
      nlohmann::ordered_json entry = RefusalJson(refused);
      entry["status"] = FaultStatus(refused.fault);
      results.push_back(std::move(entry));
    }
  }
  return Json(200, {{"results", std::move(results)}});
}

// The checks of a head, in order, with the CORS headers every later answer carries.
struct Checked {
  // When set, the request is to be answered with this error and nothing else.
  std::optional<HttpResponse> refusal;
  // Tells whether the token was right, on open paths too, where a wrong one is not refused. It
  // stays false when an earlier check has ended the run.
  bool authorized = false;
  std::vector<std::pair<std::string, std::string>> cors;
};

Checked Check(const HttpRequest& request, const ApiOptions& options) {
  Checked checked;
  // Stores the error in checked and returns a copy of the whole; the 401 branch ignores that copy
  // and goes on adding headers to the stored one.
  const auto refuse = [&](int status, std::string error, std::string detail) {
    checked.refusal = Error(status, std::move(error), std::move(detail));
    return checked;
  };
  // This has to come before the origin check, which builds its "same origin" from the Host header:
  // a foreign name in both headers would otherwise match itself. The comparison is exact after
  // lowering, port included.
  if (!request.local_socket) {
    const std::string host = Lower(request.host);
    if (std::find(options.hosts.begin(), options.hosts.end(), host) == options.hosts.end()) {
      return refuse(403, "forbidden host", "the Host header \"" + request.host + "\" does not name this service");
    }
  }
  if (!request.origin.empty()) {
    const std::string host = Lower(request.host);
    const bool same = request.origin == "http://" + host || request.origin == "https://" + host;
    const bool listed = std::find(options.cors_origins.begin(), options.cors_origins.end(), request.origin) !=
                        options.cors_origins.end();
    if (!same && !listed) return refuse(403, "forbidden origin", "the origin \"" + request.origin + "\" is not allowed");
    // A same origin that is not listed needs no CORS headers. A listed one is echoed back, and
    // Vary keeps a cache from giving that answer to another origin.
    if (listed) checked.cors = {{"Access-Control-Allow-Origin", request.origin}, {"Vary", "Origin"}};
  }
  // Targets such as "*" or a full URL end here, so the token rule and the routing only meet paths
  // that begin with a slash.
  if (!request.target.starts_with('/')) return refuse(400, "bad request", "the request target must be a path");
  const std::string bearer = "Bearer ";
  checked.authorized = request.authorization.starts_with(bearer) &&
                       SameToken(request.authorization.substr(bearer.size()), options.token);
  // The query is cut off first, because NeedsToken compares whole paths and would not recognize
  // "/metrics?x=1" as "/metrics".
  if (!checked.authorized && NeedsToken(request.method, SplitTarget(request.target).path)) {
    refuse(401, "unauthorized",
           request.authorization.empty() ? "an Authorization: Bearer token is required" : "the token is wrong");
    checked.refusal->headers.emplace_back("WWW-Authenticate", "Bearer realm=\"mirtod\"");
    // Handle sends a refusal without its CORS wrapper, so the headers are added here; without them
    // a page from a listed origin could not read the 401.
    checked.refusal->headers.insert(checked.refusal->headers.end(), checked.cors.begin(), checked.cors.end());
  }
  return checked;
}

}  // namespace

// Lists the Host values that Check may accept, in lower case as it compares them. Host "::1" with
// port 8080 gives "[::1]:8080" first, and a loopback host adds the three loopback names; a
// duplicate does not disturb the search.
std::vector<std::string> AllowedHosts(const std::string& host, unsigned short port,
                                      const std::vector<std::string>& extra) {
  const std::string p = ":" + std::to_string(port);
  std::vector<std::string> hosts;
  const bool v6 = host.find(':') != std::string::npos;
  hosts.push_back(Lower((v6 ? "[" + host + "]" : host) + p));
  if (IsLoopback(host)) {
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) hosts.push_back(std::string(name) + p);
  }
  for (const std::string& name : extra) {
    // An extra name gets the port unless it brings its own: with port 8080 "till" becomes
    // "till:8080" and "[::1]" becomes "[::1]:8080", while "till:9000" stays as it is.
    hosts.push_back(Lower(name.find(':') == std::string::npos || name.ends_with(']') ? name + p : name));
  }
  return hosts;
}

Api::Api(Service& service, Metrics& metrics, ApiOptions options)
    : service_(service), metrics_(metrics), options_(std::make_shared<const ApiOptions>(std::move(options))) {}

// The new set is built before the lock is taken and only the pointer is swapped under it. A
// request that already holds the old set finishes with that one.
void Api::SetOptions(ApiOptions options) {
  auto next = std::make_shared<const ApiOptions>(std::move(options));
  const std::lock_guard lock(mutex_);
  options_ = std::move(next);
}

std::shared_ptr<const ApiOptions> Api::Options() const {
  const std::lock_guard lock(mutex_);
  return options_;
}

// Runs the checks that Handle runs, but neither sends, counts nor logs the refusal. Handle repeats
// them with the options current by then.
Screening Api::Screen(const HttpRequest& head) const {
  const Checked checked = Check(head, *Options());
  return Screening{checked.refusal.has_value(), checked.authorized};
}

// Enters an answer in the same metrics and access log as finish in Handle does, so calling it for
// a request that Handle answered would count that one twice.
void Api::Answered(std::string_view method, std::string_view target, int status,
                   std::chrono::steady_clock::duration took) {
  metrics_.Request(status);
  LogAccess(method, target, status, took);
}

void Api::AddReadinessCheck(ReadinessProbe probe) {
  const std::lock_guard lock(mutex_);
  readiness_checks_.push_back(std::move(probe));
}

// The probes are copied under the lock and run after it is released: a slow probe would otherwise
// hold up requests waiting in Options(), and one that calls back into this object could deadlock.
HttpResponse Api::Ready() const {
  std::vector<ReadinessProbe> probes;
  {
    const std::lock_guard lock(mutex_);
    probes = readiness_checks_;
  }
  const std::vector<DeviceReadiness> devices = service_.DeviceStates();
  // The device states are read once, so the check and the answer's body speak of the same moment.
  std::vector<ReadinessCheck> checks = {DevicesCheck(devices)};
  for (const ReadinessProbe& probe : probes) checks.push_back(probe());
  ReadinessAnswer answer = Readiness(checks, devices);
  return Json(answer.status, answer.body);
}

void Api::Handle(const HttpRequest& request, const std::function<void(HttpResponse)>& done) {
  const std::shared_ptr<const ApiOptions> options = Options();
  // Method, target and start time are copied because a reply given to the Service may run after
  // Handle has returned and the request is gone. It uses this as well, so the Api must outlive
  // replies still pending.
  auto finish = [this, done, method = request.method, target = request.target,
                 started = std::chrono::steady_clock::now()](HttpResponse response) {
    metrics_.Request(response.status);
    LogAccess(method, target, response.status, std::chrono::steady_clock::now() - started);
    done(std::move(response));
  };
  Checked checked = Check(request, *options);
  if (checked.refusal) {
    finish(std::move(*checked.refusal));
    return;
  }
  auto done_with_cors = [finish, cors_headers = std::move(checked.cors)](HttpResponse response) {
    response.headers.insert(response.headers.end(), cors_headers.begin(), cors_headers.end());
    finish(std::move(response));
  };

  const Target target = SplitTarget(request.target);
  const std::string& path = target.path;
  // The answer is the same for any path, existing or not. Check has judged the origin by now, and
  // without the Allow-Origin header that a listed origin gets, the browser goes no further.
  if (request.method == "OPTIONS") {
    HttpResponse preflight;
    preflight.status = 204;
    preflight.content_type.clear();
    preflight.headers = {{"Access-Control-Allow-Methods", "GET, POST"},
                         {"Access-Control-Allow-Headers", "Authorization, Content-Type, Idempotency-Key"},
                         {"Access-Control-Max-Age", "600"}};
    done_with_cors(std::move(preflight));
    return;
  }
  if (!IsApi(path) && path != "/metrics") {
    if (request.method != "GET" && request.method != "HEAD") {
      done_with_cors(Error(405, "method not allowed", request.method + " " + path));
      return;
    }
    done_with_cors(Static(path, *options));
    return;
  }
  // This and the next two paths are the ones NeedsToken leaves open, compared whole in both
  // places: "/api/v1/health/" needs the token and then finds no endpoint in Route.
  if (path == std::string(kApi) + "/health") {
    done_with_cors(Health(service_.JournalState()));
    return;
  }
  if (path == std::string(kApi) + "/ready") {
    done_with_cors(Ready());
    return;
  }
  if (path == std::string(kApi) + "/openapi.json") {
    HttpResponse document;
    document.body = std::string(OpenApiDocument());
    document.headers = {{"Cache-Control", "no-cache"}};
    done_with_cors(std::move(document));
    return;
  }
  // Route gets two ways to answer: reply takes an outcome of the core and maps it to a response,
  // done_with_cors takes a finished response. Both end in finish.
  auto reply = [done_with_cors](const Outcome& outcome) { done_with_cors(Json(outcome)); };
  Route(request, path, target.query, reply, done_with_cors, *options);
}

// Finds the endpoint by the number of segments and their undecoded text. A request must be
// answered by one call of reply or done: a second would count, log and deliver it again.
void Api::Route(const HttpRequest& request, const std::string& path, const std::string& query,
                const std::function<void(Outcome)>& reply, const std::function<void(HttpResponse)>& done,
                const ApiOptions& options) {
  (void)options;
  const auto wrong_method = [&](const char* allowed) {
    HttpResponse response = Error(405, "method not allowed", request.method + " " + path + ": use " + allowed);
    response.headers.emplace_back("Allow", allowed);
    done(std::move(response));
  };
  if (path == "/metrics") {
    if (request.method != "GET") return wrong_method("GET");
    HttpResponse response;
    response.content_type = "text/plain; version=0.0.4; charset=utf-8";
    response.body = metrics_.Render(service_.Gauges());
    done(std::move(response));
    return;
  }
  // An API path: "/api/v1" itself or "/api/v1/" and the segments after it.
  const std::string_view rest = std::string_view(path).substr(std::min(path.size(), std::string_view(kApi).size()));
  if (rest.empty()) return done(Error(404, "not found", "no such endpoint: " + path));
  // IsApi let the path in, so what is left begins with a slash, dropped here. "/api/v1/journal/42"
  // gives "journal" and "42"; "/api/v1/" gives one empty part, which matches no endpoint.
  const std::vector<std::string_view> parts = Split(rest.substr(1));
  if (parts.size() == 1 && parts[0] == "devices") {
    if (request.method != "GET") return wrong_method("GET");
    reply(service_.Devices());
    return;
  }
  if (parts.size() == 1 && parts[0] == "codes") {
    if (request.method != "GET") return wrong_method("GET");
    reply(CodesJson());
    return;
  }
  if (parts.size() == 1 && parts[0] == "journal") {
    if (request.method != "GET") return wrong_method("GET");
    auto parsed = JournalQueryOf(query);
    if (auto* refused = std::get_if<Refused>(&parsed)) return reply(std::move(*refused));
    reply(service_.JournalSearch(std::get<JournalQuery>(std::move(parsed))));
    return;
  }
  if (parts.size() == 2 && parts[0] == "journal") {
    if (request.method != "GET") return wrong_method("GET");
    // Text, zero or a number beyond 64 bits is a bad request, while a well-formed id without an
    // entry is the 404 below.
    const auto id = Integer(std::string(parts[1]), 1, INT64_MAX);
    if (!id) return reply(BadRequest("not a journal id"));
    auto entry = service_.JournalEntry(*id);
    if (!entry) return done(Error(404, "unknown id", "no journal entry has the id " + std::string(parts[1])));
    reply(std::move(*entry));
    return;
  }
  if (parts.size() == 2 && parts[0] == "commands") {
    if (request.method != "GET") return wrong_method("GET");
    // A slash in a key has to arrive as "%2F": "a%2Fb" is the key "a/b", but a raw "a/b" is split
    // into two segments and matches no endpoint.
    const auto key = Unescape(parts[1], true);
    if (!key || KeyFault(*key)) return reply(BadRequest("not an idempotency key"));
    auto command = service_.Command(*key);
    if (!command) return done(Error(404, "unknown key", "no command has the key \"" + *key + "\""));
    reply(std::move(*command));
    return;
  }
  if (parts.size() == 3 && parts[0] == "devices" && (parts[2] == "commands" || parts[2] == "search")) {
    const auto name = Unescape(parts[1]);
    // The device is looked up before the method is judged, so a GET for an unknown name is told
    // about the name, not about POST.
    if (!name || !ValidDeviceName(*name) || !service_.HasDevice(*name)) {
      return reply(Refused{Fault::kUnknownDevice, "no device is named \"" + std::string(parts[1]) + "\""});
    }
    if (request.method != "POST") return wrong_method("POST");
    if (parts[2] == "search") {
      service_.Search(*name, reply);
    } else {
      auto command = ReadCommand(request);
      if (auto* refused = std::get_if<Refused>(&command)) return reply(std::move(*refused));
      if (auto* batch = std::get_if<CommandBatch>(&command)) {
        // A batch ends in a list of outcomes, which reply cannot take, so it answers through done,
        // copied because the callback may run after Route has returned.
        service_.SubmitBatch(*name, std::move(*batch),
                             [done](const std::vector<Outcome>& outcomes) { done(Json(outcomes)); });
        return;
      }
      service_.Submit(*name, std::get<CommandBody>(std::move(command)), reply);
    }
    return;
  }
  done(Error(404, "not found", "no such endpoint: " + path));
}

HttpResponse Api::Static(const std::string& path, const ApiOptions& options) const {
  if (!path.starts_with('/')) return Error(404, "not found", "no such file: " + path);
  const std::string name = path == "/" ? "index.html" : path.substr(1);
  // The name is a single path segment without a leading dot, so neither a slash nor ".." can lead
  // out of console_dir. Nothing is decoded: a name with "%" is simply not found.
  const bool plain = !name.empty() && name.front() != '.' &&
                     std::all_of(name.begin(), name.end(), [](unsigned char c) {
                       return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
                     });
  if (!plain) return Error(404, "not found", "no such file: " + path);
  HttpResponse response;
  if (options.console_dir.empty()) {
    const auto built_in = BuiltInConsoleFile(name);
    if (!built_in) return Error(404, "not found", "no such file: " + path);
    response.body = std::string(*built_in);
  } else {
    // A folder of its own (--console-dir, console_dir): the console being worked on, say.
    std::ifstream in(options.console_dir + "/" + name, std::ios::binary);
    // The file is opened anew for each request, so an edit in the folder shows at the next load;
    // no-cache below makes the browser ask again.
    if (!in) return Error(404, "not found", "no such file: " + path);
    std::ostringstream text;
    text << in.rdbuf();
    response.body = text.str();
  }
  response.content_type = ContentType(name);
  // The policy lets pages load only from this service and bars framing them. It also blocks inline
  // scripts and styles, so the console has to keep those in files of their own.
  response.headers = {{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
                      {"Referrer-Policy", "no-referrer"},
                      {"Cache-Control", "no-cache"}};
  return response;
}

}  // namespace mirto::daemon
