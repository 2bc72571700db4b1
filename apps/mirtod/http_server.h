// The sockets: TCP on the listen address (plain on loopback, TLS when a certificate is given) and
// optionally a Unix socket, on one event loop, so that thousands of idle connections cost a
// socket each and no thread. Limits: the request head and a 64 KiB body (413 beyond), a time for
// a request to arrive and for a keep-alive connection to sit idle, connections per client (the
// oldest idle one of that client is closed to make room; 429 when all are busy) and in total.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "api.h"

namespace mirto::daemon {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8421;
  std::string unix_socket;
  std::string tls_cert;
  std::string tls_key;
  std::size_t max_connections = 16'384;
  std::size_t max_connections_per_client = 256;
  int idle_timeout_s = 30;
  int request_timeout_s = 10;
};

inline constexpr std::size_t kMaxBody = 64 * 1024;
inline constexpr std::size_t kMaxHead = 16 * 1024;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Api& api, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting; an error text when it cannot.
  [[nodiscard]] std::optional<std::string> Start();
  [[nodiscard]] unsigned short port() const;
  // Closes the listening sockets; open connections finish what they do.
  void StopAccepting();
  // Closes every connection that is not waiting for a command's answer.
  void CloseIdle();
  [[nodiscard]] std::size_t Connections() const;
  [[nodiscard]] std::size_t Busy() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirto::daemon
