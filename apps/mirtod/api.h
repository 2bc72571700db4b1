// The HTTP API under /api/v1, the console's static files at / and /metrics, apart from any
// socket: a request in, a response out through a callback (a command's answer comes from its
// device's worker, later and on another thread). Checks, in order: the Host header (no DNS
// rebinding from a web page), the Origin (CORS only for configured origins), the Bearer token,
// then the route. The checks need the head only, so that the server makes them before it reads
// a body. No request, whatever its method, target or fields, makes the router throw.
// Every request leaves one access line on stderr (method, path, status, time).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics.h"
#include "readiness.h"
#include "service.h"

namespace mirto::daemon {

struct HttpRequest {
  std::string method;
  std::string target;          // path and query, as sent
  std::string host;
  std::string authorization;
  std::string origin;
  std::string idempotency_key;
  std::string access_control_request_method;
  std::string body;
  bool local_socket = false;   // came over the Unix socket: no browser, no Host to check
  bool tls = false;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the head of a request decides before its body is read.
struct Screening {
  bool refused = false;      // answer at once (Handle gives the answer) and read no body
  bool authorized = false;   // the head carries the service's token
};

struct ApiOptions {
  std::string token;
  std::vector<std::string> hosts;          // Host header values accepted, lower case, with port
  std::vector<std::string> cors_origins;
  std::string console_dir;
};

class Api {
 public:
  Api(Service& service, Metrics& metrics, ApiOptions options);
  void SetOptions(ApiOptions options);
  // The checks of the head alone; `Handle` makes them again, so a refused head is answered by
  // handing it (without a body) to `Handle`.
  [[nodiscard]] Screening Screen(const HttpRequest& head) const;
  // A further check of /api/v1/ready (beside the devices'); at start, before requests come.
  void AddReadinessCheck(ReadinessProbe probe);
  // Answers a request, through `done`, once.
  void Handle(const HttpRequest& request, const std::function<void(HttpResponse)>& done);
  // Counts and logs, as `Handle` does its own, an answer the server gave before the router saw
  // the request (a head too large, folded or doubled, a body not JSON, too many connections).
  void Answered(std::string_view method, std::string_view target, int status,
                std::chrono::steady_clock::duration took);

 private:
  [[nodiscard]] std::shared_ptr<const ApiOptions> Options() const;
  void Route(const HttpRequest& request, const std::string& path, const std::string& query,
             const Reply& reply, const std::function<void(HttpResponse)>& done,
             const ApiOptions& options);
  HttpResponse Static(const std::string& path, const ApiOptions& options) const;
  [[nodiscard]] HttpResponse Ready() const;

  Service& service_;
  Metrics& metrics_;
  mutable std::mutex mutex_;
  std::shared_ptr<const ApiOptions> options_;
  std::vector<ReadinessProbe> readiness_checks_;
};

// The Host values that name a service listening on `host`:`port` (loopback names included when
// it listens on loopback), and further configured names.
[[nodiscard]] std::vector<std::string> AllowedHosts(const std::string& host, unsigned short port,
                                                    const std::vector<std::string>& extra);

}  // namespace mirto::daemon
