// The sockets: TCP on the listen address (plain on loopback, TLS when a certificate is given) and
// optionally a Unix socket, on one event loop, so that thousands of idle connections cost a
// socket each and no thread. Limits: a 16 KiB head (431 beyond) and a 64 KiB body (413 beyond), a
// time for a request to arrive and for a keep-alive connection to sit idle, connections in total
// and per client. A client's connections that have shown the token have a bound of their own
// (the oldest idle one is closed to make room; 429 when all are busy); the others (new, without
// a token, refused) a small one, within which the oldest goes when another comes, so that the
// ones without a token, however many and slow, never push the authorized ones out.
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
  std::size_t max_connections_per_client = 256;   // that have shown the token
  int idle_timeout_s = 30;
  int request_timeout_s = 10;
  std::size_t max_unauthorized_per_client = 32;  // that have not (yet)
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Api& api, ServerOptions options);
  ~HttpServer() noexcept;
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
