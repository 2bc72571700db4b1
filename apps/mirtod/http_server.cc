#include "http_server.h"

#include "log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <list>
#include <map>

namespace mirto::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using LocalStream = beast::basic_stream<local, asio::any_io_executor, beast::unlimited_rate_policy>;

namespace {
// What a refused body may still send before the connection goes, so that the client reads the
// 413 instead of a reset.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
}  // namespace

// One connection as the limits see it. Everything here runs on the one event-loop thread.
struct Connection {
  virtual ~Connection() = default;
  virtual void Close() = 0;
  std::string client;
  bool idle = true;            // waiting for a request: may be closed to make room
  bool registered = false;
  std::list<Connection*>::iterator at;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io_context, Api& api_ref, ServerOptions server_options)
      : io(io_context), api(api_ref), options(std::move(server_options)), retry(io_context) {}

  asio::io_context& io;
  Api& api;
  ServerOptions options;
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<local::acceptor> local_acceptor;
  std::optional<asio::ssl::context> tls;
  asio::steady_timer retry;
  std::list<Connection*> connections;   // oldest first
  std::map<std::string, std::size_t> per_client;
  std::size_t busy = 0;
  bool accepting = false;

  void Register(Connection& c) {
    c.at = connections.insert(connections.end(), &c);
    c.registered = true;
    ++per_client[c.client];
  }
  void Unregister(Connection& c) {
    if (!c.registered) return;
    connections.erase(c.at);
    c.registered = false;
    if (--per_client[c.client] == 0) per_client.erase(c.client);
  }
  // Closes the oldest idle connection (of `client`, when named); false when none is idle.
  bool Evict(const std::string* client) {
    for (Connection* c : connections) {
      if (c->idle && (client == nullptr || c->client == *client)) {
        Unregister(*c);
        c->Close();
        return true;
      }
    }
    return false;
  }
  enum class Admission { Yes, TooMany, Full };
  Admission Admit(const std::string& client) {
    const auto it = per_client.find(client);
    if (it != per_client.end() && it->second >= options.max_connections_per_client && !Evict(&client)) {
      return Admission::TooMany;
    }
    if (connections.size() >= options.max_connections && !Evict(nullptr)) return Admission::Full;
    return Admission::Yes;
  }

  void AcceptTcp();
  void AcceptLocal();
  void AcceptFailed(const beast::error_code& ec, void (Impl::*again)());
};

namespace {

template <class Stream>
auto& Lowest(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<HttpServer::Impl> server, bool local_socket, Args&&... args)
      : stream_(std::forward<Args>(args)...), server_(std::move(server)), local_(local_socket) {}

  ~Session() override {
    if (busy_) --server_->busy;
    server_->Unregister(*this);
  }

  void Close() override {
    beast::error_code ignored;
    Lowest(stream_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    Lowest(stream_).close();
  }

  // refuse: answer the first request with 429 and close (the client holds too many busy ones).
  void Start(bool refuse) {
    refuse_ = refuse;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Lowest(stream_).expires_after(std::chrono::seconds(server_->options.request_timeout_s));
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close();
        self->Read();
      });
    } else {
      Read();
    }
  }

 private:
  void Read() {
    idle = true;
    parser_.emplace();
    parser_->header_limit(kMaxHead);
    parser_->body_limit(kMaxBody);
    const int wait = first_ ? server_->options.request_timeout_s : server_->options.idle_timeout_s;
    Lowest(stream_).expires_after(std::chrono::seconds(wait));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec == http::error::header_limit) return Refuse(431, "request head too large", "at most 16 KiB");
    if (ec == http::error::body_limit) return Refuse(413, "body too large", "a body may hold at most 64 KiB");
    if (ec) return Close();
    idle = false;
    const auto length = parser_->content_length();
    if (length && *length > kMaxBody) return Refuse(413, "body too large", "a body may hold at most 64 KiB");
    Lowest(stream_).expires_after(std::chrono::seconds(server_->options.request_timeout_s));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec2, std::size_t) { self->OnBody(ec2); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse(413, "body too large", "a body may hold at most 64 KiB");
    if (ec) return Close();
    if (refuse_) return Refuse(429, "too many connections", "this client holds too many connections", 1);
    const auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.host = std::string(message[http::field::host]);
    request.authorization = std::string(message[http::field::authorization]);
    request.origin = std::string(message[http::field::origin]);
    request.idempotency_key = std::string(message["Idempotency-Key"]);
    request.body = message.body();
    request.local_socket = local_;
    request.tls = std::is_same_v<Stream, TlsStream>;
    keep_alive_ = message.keep_alive();
    busy_ = true;
    ++server_->busy;
    // The answer may come from a device worker's thread: it is written on the event loop.
    server_->api.Handle(request, [self = this->shared_from_this()](HttpResponse response) {
      auto shared = std::make_shared<HttpResponse>(std::move(response));
      asio::post(self->stream_.get_executor(), [self, shared] { self->Write(std::move(*shared), false); });
    });
  }

  void Refuse(int status, const char* error, const char* detail, int retry_after = 0) {
    idle = false;
    HttpResponse response;
    response.status = status;
    nlohmann::json body = {{"error", error}, {"detail", detail}};
    response.body = body.dump() + "\n";
    if (retry_after > 0) response.headers.emplace_back("Retry-After", std::to_string(retry_after));
    keep_alive_ = false;
    if (!busy_) {
      busy_ = true;
      ++server_->busy;
    }
    Write(std::move(response), true);
  }

  void Write(HttpResponse response, bool drain) {
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(response.status));
    if (!response.content_type.empty()) response_.set(http::field::content_type, response.content_type);
    response_.set("X-Content-Type-Options", "nosniff");
    bool cache_set = false;
    for (auto& [name, value] : response.headers) {
      cache_set = cache_set || name == "Cache-Control";
      response_.set(name, value);
    }
    if (!cache_set) response_.set(http::field::cache_control, "no-store");
    response_.body() = std::move(response.body);
    const bool keep = keep_alive_ && !drain && server_->accepting;
    response_.keep_alive(keep);
    response_.prepare_payload();
    Lowest(stream_).expires_after(std::chrono::seconds(server_->options.request_timeout_s));
    http::async_write(stream_, response_,
                      [self = this->shared_from_this(), keep, drain](beast::error_code ec, std::size_t) {
                        self->OnWrite(ec, keep, drain);
                      });
  }

  void OnWrite(beast::error_code ec, bool keep, bool drain) {
    if (busy_) {
      busy_ = false;
      --server_->busy;
    }
    if (ec) return Close();
    if (drain) return Drain();
    if (!keep) {
      beast::error_code ignored;
      Lowest(stream_).socket().shutdown(asio::socket_base::shutdown_send, ignored);
      return Close();
    }
    first_ = false;
    Read();
  }

  // After a refusal: stop sending, read what the client still sends (up to a limit and a time),
  // then close, so that the client is not reset before it reads the answer.
  void Drain() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return Close();
    } else {
      beast::error_code ignored;
      Lowest(stream_).socket().shutdown(asio::socket_base::shutdown_send, ignored);
      Lowest(stream_).expires_after(std::chrono::seconds(2));
      DrainSome();
    }
  }
  void DrainSome() {
    scratch_.resize(64 * 1024);
    Lowest(stream_).async_read_some(asio::buffer(scratch_),
                                    [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                      self->drained_ += n;
                                      if (ec || self->drained_ > kDrainLimit) return self->Close();
                                      self->DrainSome();
                                    });
  }

  Stream stream_;
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::vector<char> scratch_;
  std::size_t drained_ = 0;
  std::shared_ptr<HttpServer::Impl> server_;
  bool local_ = false;
  bool first_ = true;
  bool keep_alive_ = false;
  bool busy_ = false;
  bool refuse_ = false;
};



}  // namespace

void HttpServer::Impl::AcceptFailed(const beast::error_code& ec, void (Impl::*again)()) {
  if (!accepting) return;
  // Out of descriptors, say: wait a little instead of spinning on the same error.
  Log(Priority::Warning, "accept: " + ec.message());
  retry.expires_after(std::chrono::milliseconds(100));
  retry.async_wait([self = shared_from_this(), again](beast::error_code wait_ec) {
    if (!wait_ec) ((*self).*again)();
  });
}

void HttpServer::Impl::AcceptTcp() {
  if (!accepting || !tcp_acceptor) return;
  tcp_acceptor->async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->accepting) return;
    if (ec) return self->AcceptFailed(ec, &Impl::AcceptTcp);
    beast::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const std::string client = peer_ec ? "?" : peer.address().to_string();
    const Admission admission = self->Admit(client);
    if (admission == Admission::Full) {
      socket.close(peer_ec);
    } else if (self->tls) {
      auto session = std::make_shared<Session<TlsStream>>(self, false, std::move(socket), *self->tls);
      session->client = client;
      if (admission == Admission::Yes) self->Register(*session);
      session->Start(admission != Admission::Yes);
    } else {
      auto session = std::make_shared<Session<PlainStream>>(self, false, std::move(socket));
      session->client = client;
      if (admission == Admission::Yes) self->Register(*session);
      session->Start(admission != Admission::Yes);
    }
    self->AcceptTcp();
  });
}

void HttpServer::Impl::AcceptLocal() {
  if (!accepting || !local_acceptor) return;
  local_acceptor->async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, local::socket socket) {
    if (ec == asio::error::operation_aborted || !self->accepting) return;
    if (ec) return self->AcceptFailed(ec, &Impl::AcceptLocal);
    // On the Unix socket a client is a user.
    ucred peer{};
    socklen_t size = sizeof peer;
    std::string client = "unix";
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
      client = "uid " + std::to_string(peer.uid);
    }
    const Admission admission = self->Admit(client);
    if (admission == Admission::Full) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      auto session = std::make_shared<Session<LocalStream>>(self, true, std::move(socket));
      session->client = client;
      if (admission == Admission::Yes) self->Register(*session);
      session->Start(admission != Admission::Yes);
    }
    self->AcceptLocal();
  });
}

HttpServer::HttpServer(asio::io_context& io, Api& api, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, api, std::move(options))) {}

HttpServer::~HttpServer() { StopAccepting(); }

std::optional<std::string> HttpServer::Start() {
  Impl& s = *impl_;
  beast::error_code ec;
  if (!s.options.tls_cert.empty()) {
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    s.tls->use_certificate_chain_file(s.options.tls_cert, ec);
    if (ec) return "TLS certificate " + s.options.tls_cert + ": " + ec.message();
    s.tls->use_private_key_file(s.options.tls_key, asio::ssl::context::pem, ec);
    if (ec) return "TLS key " + s.options.tls_key + ": " + ec.message();
  }
  const auto address = asio::ip::make_address(s.options.host, ec);
  if (ec) return "listen address " + s.options.host + ": " + ec.message();
  const tcp::endpoint endpoint(address, s.options.port);
  s.tcp_acceptor.emplace(s.io);
  const std::string where = "listen on " + s.options.host + ":" + std::to_string(s.options.port);
  s.tcp_acceptor->open(endpoint.protocol(), ec);
  if (ec) return where + ": " + ec.message();
  s.tcp_acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return where + ": " + ec.message();
  s.tcp_acceptor->bind(endpoint, ec);
  if (ec) return where + ": " + ec.message();
  s.tcp_acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return where + ": " + ec.message();
  if (!s.options.unix_socket.empty()) {
    const std::string& path = s.options.unix_socket;
    // Only an old socket of ours is removed, never another kind of file.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return "Unix socket " + path + ": a file that is not a socket is in the way";
      ::unlink(path.c_str());
    }
    s.local_acceptor.emplace(s.io);
    const local::endpoint local_endpoint(path);
    s.local_acceptor->open(local_endpoint.protocol(), ec);
    if (ec) return "Unix socket " + path + ": " + ec.message();
    s.local_acceptor->bind(local_endpoint, ec);
    if (ec) return "Unix socket " + path + ": " + ec.message();
    ::chmod(path.c_str(), 0660);
    s.local_acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return "Unix socket " + path + ": " + ec.message();
    }
  }
  s.accepting = true;
  s.AcceptTcp();
  s.AcceptLocal();
  return std::nullopt;
}

unsigned short HttpServer::port() const {
  beast::error_code ec;
  return impl_->tcp_acceptor ? impl_->tcp_acceptor->local_endpoint(ec).port() : 0;
}

void HttpServer::StopAccepting() {
  Impl& s = *impl_;
  s.accepting = false;
  beast::error_code ignored;
  if (s.tcp_acceptor) s.tcp_acceptor->close(ignored);
  if (s.local_acceptor) {
    s.local_acceptor->close(ignored);
    ::unlink(s.options.unix_socket.c_str());
    s.local_acceptor.reset();
  }
  s.retry.cancel();
}

void HttpServer::CloseIdle() {
  while (impl_->Evict(nullptr)) {
  }
}

std::size_t HttpServer::Connections() const { return impl_->connections.size(); }
std::size_t HttpServer::Busy() const { return impl_->busy; }

}  // namespace mirto::daemon
