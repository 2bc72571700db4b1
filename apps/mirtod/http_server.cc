#include "http_server.h"

#include "log.h"
#include "request_head.h"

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
#include <atomic>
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
constexpr std::size_t kDrainLimit = std::size_t{4} * 1024 * 1024;
}  // namespace

// One connection as the limits see it. Everything here runs on the one event-loop thread.
struct Connection {
  virtual ~Connection() = default;
  virtual void Close() = 0;
  std::string client;
  bool idle = true;            // waiting for a request: may be closed to make room
  bool authorized = false;     // has shown the token: counts against the client's own budget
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
  // A client's connections: those that have shown the token, and the others (new ones, the
  // console's files, the health, refused ones on their way out), each against its own bound.
  struct Held {
    std::size_t authorized = 0;
    std::size_t others = 0;
  };
  std::map<std::string, Held> per_client;
  std::size_t busy = 0;
  bool accepting = false;

  void Register(Connection& c) {
    c.at = connections.insert(connections.end(), &c);
    c.registered = true;
    ++per_client[c.client].others;
  }
  void Unregister(Connection& c) {
    if (!c.registered) return;
    connections.erase(c.at);
    c.registered = false;
    Held& held = per_client[c.client];
    --(c.authorized ? held.authorized : held.others);
    if (held.authorized == 0 && held.others == 0) per_client.erase(c.client);
  }
  // Closes the oldest connection `pick` names; false when it names none.
  template <class Pick>
  bool Evict(Pick pick) {
    for (Connection* c : connections) {
      if (pick(*c)) {
        Unregister(*c);
        c->Close();
        return true;
      }
    }
    return false;
  }
  enum class Admission { Yes, Full };
  // A new connection has shown nothing yet: when its client has as many such ones as it may, the
  // oldest of them goes (whatever it does), so that they never crowd out the client's authorized
  // ones nor wait for a slot.
  Admission Admit(const std::string& client) {
    const auto it = per_client.find(client);
    if (it != per_client.end() && it->second.others >= options.max_unauthorized_per_client) {
      (void)Evict([&](const Connection& c) { return !c.authorized && c.client == client; });
    }
    if (connections.size() >= options.max_connections && !Evict([](const Connection& c) { return c.idle; })) {
      return Admission::Full;
    }
    return Admission::Yes;
  }
  // `c` showed the token: it moves to its client's own budget, making room by closing the oldest
  // idle authorized connection of that client; false when all of them are busy.
  bool Authorize(Connection& c) {
    if (c.authorized || !c.registered) return true;
    const auto full = [&] { return per_client[c.client].authorized >= options.max_connections_per_client; };
    if (full() && !Evict([&](const Connection& o) { return o.authorized && o.idle && o.client == c.client; })) {
      return false;
    }
    Held& held = per_client[c.client];
    --held.others;
    ++held.authorized;
    c.authorized = true;
    return true;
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

  void Start() {
    if constexpr (kTls) {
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
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  void Read() {
    idle = true;
    request_ = {};
    head_at_.reset();
    parser_.emplace();
    LimitParser(*parser_);
    looked_ = 0;
    // A connection that has not shown the token gets no more time to idle than to send.
    const bool short_wait = first_ || !authorized;
    const int wait = short_wait ? server_->options.request_timeout_s : server_->options.idle_timeout_s;
    Lowest(stream_).expires_after(std::chrono::seconds(wait));
    ReadHead();
  }

  // The head, up to its empty line and at most 16 KiB; the parser takes it whole, after a look
  // for what it would let pass.
  void ReadHead() {
    const std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (const auto end = HeadEnd(received, looked_)) return OnHead(*end);
    looked_ = received.size();
    if (received.size() >= kMaxHead) return Refuse(*ReadRefusal(http::error::header_limit));
    stream_.async_read_some(buffer_.prepare(kMaxHead - received.size()),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->Close();
                              self->ReadHead();
                            });
  }

  void OnHead(std::size_t length) {
    idle = false;
    head_at_ = std::chrono::steady_clock::now();
    const auto refusal = TakeHead(std::string_view(static_cast<const char*>(buffer_.data().data()), length), *parser_);
    buffer_.consume(length);
    if (parser_->is_header_done()) request_ = RequestOf(*parser_, local_, kTls);
    if (refusal) return Refuse(*refusal);
    // The token, the Host and the Origin are checked here, before any byte of a body is read: a
    // refused head is answered at once and its connection closed.
    const Screening screening = server_->api.Screen(request_);
    if (screening.refused) return Answer(true);
    if (screening.authorized && !server_->Authorize(*this)) {
      return Refuse({429, "too many connections", "this client holds too many busy connections"}, 1);
    }
    Lowest(stream_).expires_after(std::chrono::seconds(server_->options.request_timeout_s));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec) {
      if (const auto refusal = ReadRefusal(ec)) return Refuse(*refusal);
      return Close();
    }
    request_.body = std::move(parser_->get().body());
    Answer(false);
  }

  // Hands the request to the router. The answer may come from a device worker's thread: it is
  // written on the event loop. Whatever the router throws ends this request with a 500, never
  // the service.
  void Answer(bool refused) {
    keep_alive_ = !refused && parser_->get().keep_alive();
    if (!busy_) {
      busy_ = true;
      ++server_->busy;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto done = [self = this->shared_from_this(), answered, refused](HttpResponse response) {
      if (answered->exchange(true)) return;
      auto shared = std::make_shared<HttpResponse>(std::move(response));
      asio::post(self->stream_.get_executor(), [self, shared, refused] { self->Write(std::move(*shared), refused); });
    };
    try {
      server_->api.Handle(request_, done);
    } catch (const std::exception& error) {
      // The access line of the 500 names the request; this one says what went wrong.
      Log(Priority::Error, std::string("the router failed on a request: ") + error.what());
      if (!answered->exchange(true)) Refuse({500, "internal error", "the service could not answer this request"});
    }
  }

  // An answer of the server's own, without the router.
  void Refuse(const HeadRefusal& refusal, int retry_after = 0) {
    idle = false;
    const auto took = head_at_ ? std::chrono::steady_clock::now() - *head_at_ : std::chrono::steady_clock::duration{};
    server_->api.Answered(request_.method.empty() ? "-" : request_.method, request_.target.empty() ? "-" : request_.target,
                          refusal.status, took);
    HttpResponse response;
    response.status = refusal.status;
    const nlohmann::ordered_json body = {{"error", refusal.error}, {"detail", refusal.detail}};
    response.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (retry_after > 0) response.headers.emplace_back("Retry-After", std::to_string(retry_after));
    keep_alive_ = false;
    if (!busy_) {
      busy_ = true;
      ++server_->busy;
    }
    Write(std::move(response), true);
  }

  // Every answer passes here, the router's and the server's own.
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
    // HEAD: the head tells the length that GET would send, and no body follows it.
    if (request_.method == "HEAD") response_.body().clear();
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
    if constexpr (kTls) {
      return Close();
    } else {
      beast::error_code ignored;
      Lowest(stream_).socket().shutdown(asio::socket_base::shutdown_send, ignored);
      Lowest(stream_).expires_after(std::chrono::seconds(2));
      DrainSome();
    }
  }
  void DrainSome() {
    scratch_.resize(std::size_t{64} * 1024);
    Lowest(stream_).async_read_some(asio::buffer(scratch_),
                                    [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                      self->drained_ += n;
                                      if (ec || self->drained_ > kDrainLimit) return self->Close();
                                      self->DrainSome();
                                    });
  }

  Stream stream_;
  beast::flat_buffer buffer_{kMaxHead};   // a head must fit; a body passes through in parts
  std::size_t looked_ = 0;                // bytes of buffer_ already looked at for a head's end
  std::optional<RequestParser> parser_;
  HttpRequest request_;
  std::optional<std::chrono::steady_clock::time_point> head_at_;   // when the head was complete
  http::response<http::string_body> response_;
  std::vector<char> scratch_;
  std::size_t drained_ = 0;
  std::shared_ptr<HttpServer::Impl> server_;
  bool local_ = false;
  bool first_ = true;
  bool keep_alive_ = false;
  bool busy_ = false;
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
      self->Register(*session);
      session->Start();
    } else {
      auto session = std::make_shared<Session<PlainStream>>(self, false, std::move(socket));
      session->client = client;
      self->Register(*session);
      session->Start();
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
      self->Register(*session);
      session->Start();
    }
    self->AcceptLocal();
  });
}

HttpServer::HttpServer(asio::io_context& io, Api& api, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, api, std::move(options))) {}

HttpServer::~HttpServer() noexcept {
  try {
    StopAccepting();
  } catch (const std::exception&) {
    // Closing at the end: nothing is left to tell.
  }
}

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
  while (impl_->Evict([](const Connection& c) { return c.idle; })) {
  }
}

std::size_t HttpServer::Connections() const { return impl_->connections.size(); }
std::size_t HttpServer::Busy() const { return impl_->busy; }

}  // namespace mirto::daemon
