// mirtod: owns the registers named in its configuration and serves them over HTTP on loopback.
// Front end only: options, files, signals and sockets here; the work is in Service and the library.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "api.h"
#include "config.h"
#include "http_server.h"
#include "journal.h"
#include "journal_keeper.h"
#include "log.h"
#include "mqtt_front.h"
#include "mirto/mirto.hpp"
#include "service.h"
#include "state_dir.h"
#include "token.h"

#ifdef MIRTOD_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace mirto::daemon {
namespace {

constexpr char kSystemConfig[] = "/etc/mirto/mirtod.toml";
constexpr char kDefaultStateDir[] = "/var/lib/mirto";
// Every worker and side thread would get an allocator arena of its own, each keeping its own
// high-water mark: the service's memory then crept up for as long as it ran. Two are plenty for
// a few commands a second per register.
constexpr int kMallocArenas = 2;
constexpr auto kStopGrace = std::chrono::seconds(5);
// How long a stopping service keeps publishing the results it still holds for the broker.
constexpr auto kMqttGrace = std::chrono::milliseconds(3000);

void Notify(const char* state) {
#ifdef MIRTOD_SYSTEMD
  (void)sd_notify(0, state);
#else
  (void)state;
#endif
}

struct Options {
  std::string config_file;
  std::vector<std::string> devices;
  std::string listen;
  std::string unix_socket;
  std::string state_dir;
  std::string console_dir;
  std::string tls_cert;
  std::string tls_key;
  bool allow_remote = false;
  bool new_till = false;
};

// The configuration file of the install this mirtod belongs to: PREFIX/bin/mirtod reads
// PREFIX/etc/mirto/mirtod.toml, the system's /usr/bin/mirtod (and any other, e.g. in a build
// tree) /etc/mirto/mirtod.toml, where the package puts it.
std::string DefaultConfigFile() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.parent_path().filename() != "bin") return kSystemConfig;
  const std::filesystem::path prefix = self.parent_path().parent_path();
  if (prefix == "/usr" || prefix == "/") return kSystemConfig;
  return (prefix / "etc" / "mirto" / "mirtod.toml").string();
}

// The configuration from the file and the command line; the command line wins.
std::variant<Config, ConfigError> Gather(const Options& options) {
  Config config;
  std::string file = options.config_file;
  if (file.empty() && options.devices.empty()) {
    if (std::string installed = DefaultConfigFile(); std::filesystem::exists(installed)) file = std::move(installed);
  }
  if (!file.empty()) {
    auto loaded = LoadConfig(file);
    if (auto* error = std::get_if<ConfigError>(&loaded)) return *error;
    config = std::get<Config>(std::move(loaded));
  }
  for (const std::string& option : options.devices) {
    auto device = ParseDeviceOption(option);
    if (auto* error = std::get_if<ConfigError>(&device)) return *error;
    config.devices.push_back(std::get<DeviceConfig>(std::move(device)));
  }
  if (!options.listen.empty()) config.listen = options.listen;
  if (!options.unix_socket.empty()) config.unix_socket = options.unix_socket;
  if (!options.state_dir.empty()) config.state_dir = options.state_dir;
  if (!options.console_dir.empty()) config.console_dir = options.console_dir;
  if (!options.tls_cert.empty()) config.tls_cert = options.tls_cert;
  if (!options.tls_key.empty()) config.tls_key = options.tls_key;
  if (options.allow_remote) config.allow_remote = true;
  if (config.state_dir.empty()) {
    const char* systemd = std::getenv("STATE_DIRECTORY");
    config.state_dir = systemd != nullptr && *systemd != '\0' ? std::string(systemd).substr(0, std::string(systemd).find(':'))
                                                              : kDefaultStateDir;
  }
  if (auto error = CheckConfig(config)) return *error;
  return config;
}

void LogNoDevice() {
  Log(Priority::Warning, "no device is configured: add a [[device]] table to the configuration (see mirtod(8)) "
                         "and reload (SIGHUP), or give --device NAME=PATH:SPEED");
}

ApiOptions MakeApiOptions(const Config& config, const std::string& token, unsigned short port) {
  const auto listen = ParseListen(config.listen);
  return ApiOptions{token, AllowedHosts(listen->host, port, config.hosts), config.cors_origins, config.console_dir};
}

// Enough descriptors for the connection limit: the soft limit goes up to the hard one.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What the service keeps of its state folder while it runs.
struct State {
  StateLock lock;
  std::unique_ptr<Journal> journal;
  std::string token;
};

// The state folder checked and locked, the journal checked, the token read (or made, for a new
// till: after the journal, so that a token is never there without one); or why not.
std::variant<State, std::string> OpenState(const std::string& dir, bool new_till) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return "state directory " + dir + ": " + ec.message();
    ::chmod(dir.c_str(), 0750);
  }
  if (auto error = CheckStateFolder(dir)) return *error;
  auto lock = StateLock::Take(dir);
  if (auto* error = std::get_if<std::string>(&lock)) return *error;
  // A token without a journal means a till that has run here has lost its journal.
  auto token_file = FindRegularFile(dir + "/token");
  if (auto* error = std::get_if<std::string>(&token_file)) return *error;
  const bool has_run = std::get<FileFound>(token_file).exists;
  auto opened = Journal::Open(dir + "/journal.sqlite3", new_till || !has_run);
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  auto token = LoadOrMakeToken(dir);
  if (auto* error = std::get_if<TokenError>(&token)) return error->message;
  return State{std::get<StateLock>(std::move(lock)), std::get<std::unique_ptr<Journal>>(std::move(opened)),
               std::get<std::string>(std::move(token))};
}

// What runs between start and stop, in the order it is made (and the reverse of its ending).
struct Daemon {
  explicit Daemon(Options given, Config read, State state)
      : options(std::move(given)), config(std::move(read)), held(std::move(state)) {}
  Options options;
  Config config;                          // as read at start or at the last reload
  State held;
  Metrics metrics;
  std::unique_ptr<Service> service;
  std::unique_ptr<JournalKeeper> keeper;
  std::unique_ptr<MqttFront> mqtt;        // when configured
  boost::asio::io_context io{1};
  std::unique_ptr<Api> api;
  std::unique_ptr<HttpServer> server;
  unsigned short port = 0;                // as bound (the configuration may say 0: any)
  std::thread stopper;
};

// Reads the configuration, opens the state, starts the service, the broker client and the
// server; the exit status when it cannot (2: the configuration, 1: the rest).
std::variant<std::unique_ptr<Daemon>, int> Start(const Options& options) {
  auto gathered = Gather(options);
  if (auto* error = std::get_if<ConfigError>(&gathered)) {
    Log(Priority::Error, error->message);
    return 2;
  }
  Config config = std::get<Config>(std::move(gathered));
  auto state = OpenState(config.state_dir, options.new_till);
  if (auto* error = std::get_if<std::string>(&state)) {
    Log(Priority::Error, *error);
    return 1;
  }
  auto daemon = std::make_unique<Daemon>(options, std::move(config), std::get<State>(std::move(state)));
  Daemon& d = *daemon;
  Journal& journal = *d.held.journal;
  const std::string& token = d.held.token;
  if (auto error = journal.HideLines(token)) {
    Log(Priority::Error, "journal: the request lines cannot be hidden: " + *error);
    return 1;
  }
  if (const int interrupted = journal.MarkInterrupted(); interrupted > 0) {
    Log(Priority::Warning, std::to_string(interrupted) + " command(s) were being sent when the service stopped: now \"" +
                               kUnknownStatus + "\", never sent again");
  }

  RaiseFileLimit();
  d.service = std::make_unique<Service>(journal, d.metrics);
  Service& service = *d.service;
  service.Configure(d.config);
  d.keeper = std::make_unique<JournalKeeper>(journal, [&service] { return service.RetentionLimits(); });

  // The broker client, when configured: its inbox goes to the service again at start.
  if (d.config.mqtt) {
    auto made = MqttFront::Create(*d.config.mqtt, d.config.state_dir + "/journal.sqlite3", service);
    if (auto* error = std::get_if<std::string>(&made)) {
      Log(Priority::Error, *error);
      service.Stop();
      return 1;
    }
    d.mqtt = std::get<std::unique_ptr<MqttFront>>(std::move(made));
    d.metrics.AddSource([front = d.mqtt.get()] { return front->MetricsText(); });
  }

  const auto listen = *ParseListen(d.config.listen);
  d.api = std::make_unique<Api>(service, d.metrics, MakeApiOptions(d.config, token, listen.port));
  d.api->AddReadinessCheck([&service] {
    const JournalHealth health = service.JournalState();
    return ReadinessCheck{"journal", health.writable, health.writable ? "takes writes" : health.detail};
  });
  const Config& config_now = d.config;
  ServerOptions server_options{listen.host,
                               listen.port,
                               config_now.unix_socket,
                               config_now.tls_cert,
                               config_now.tls_key,
                               static_cast<std::size_t>(config_now.max_connections),
                               static_cast<std::size_t>(config_now.max_connections_per_client),
                               config_now.idle_timeout_s,
                               config_now.request_timeout_s};
  d.server = std::make_unique<HttpServer>(d.io, *d.api, server_options);
  if (auto error = d.server->Start()) {
    Log(Priority::Error, *error);
    service.Stop();
    return 1;
  }
  if (d.mqtt) {
    if (auto error = d.mqtt->Start()) {
      Log(Priority::Error, *error);
      service.Stop();
      return 1;
    }
  }
  d.port = d.server->port();
  d.api->SetOptions(MakeApiOptions(d.config, token, d.port));
  const bool v6 = listen.host.find(':') != std::string::npos;
  Log(Priority::Info, std::string("listening on ") + (config_now.tls_cert.empty() ? "http://" : "https://") +
                          (v6 ? "[" + listen.host + "]" : listen.host) + ":" + std::to_string(d.port) +
                          (config_now.unix_socket.empty() ? "" : " and " + config_now.unix_socket) + ", " +
                          std::to_string(config_now.devices.size()) + " device(s), state in " + config_now.state_dir);
  if (config_now.devices.empty()) LogNoDevice();
  return daemon;
}

// SIGHUP: the configuration read again; what changes only at a restart keeps its old value.
void Reload(Daemon& d) {
  auto next = Gather(d.options);
  if (auto* error = std::get_if<ConfigError>(&next)) {
    Log(Priority::Error, "SIGHUP: the configuration keeps its old state: " + error->message);
    return;
  }
  Config reloaded = std::get<Config>(std::move(next));
  const Config& config = d.config;
  if (reloaded.listen != config.listen || reloaded.unix_socket != config.unix_socket ||
      reloaded.state_dir != config.state_dir || reloaded.tls_cert != config.tls_cert) {
    Log(Priority::Warning, "SIGHUP: listen address, socket, state directory and TLS change at restart only");
  }
  if (reloaded.mqtt != config.mqtt) Log(Priority::Warning, "SIGHUP: the [mqtt] section changes at restart only");
  reloaded.mqtt = config.mqtt;
  reloaded.listen = config.listen;
  reloaded.state_dir = config.state_dir;
  d.service->Configure(reloaded);
  d.api->SetOptions(MakeApiOptions(reloaded, d.held.token, d.port));
  Log(Priority::Info, "SIGHUP: configuration read again, " + std::to_string(reloaded.devices.size()) + " device(s)");
  if (reloaded.devices.empty()) LogNoDevice();
  d.config = std::move(reloaded);
}

// SIGTERM, SIGINT: no new connection; the broker client takes no new command; the commands being
// sent finish and are answered (the workers are joined off the event loop, which must keep
// writing their answers meanwhile); the broker gets what it is owed; then `stopped`, on the loop.
void Stop(Daemon& d, std::function<void()> stopped) {
  Log(Priority::Info, "stopping: the commands being sent finish and are answered");
  d.server->StopAccepting();
  d.stopper = std::thread([&d, stopped = std::move(stopped)] {
    if (d.mqtt) d.mqtt->StopTaking();
    d.service->Stop();
    if (d.mqtt) d.mqtt->Stop(kMqttGrace);
    boost::asio::post(d.io, stopped);
  });
}

int Run(const Options& options) {
  auto started = Start(options);
  if (const int* status = std::get_if<int>(&started)) return *status;
  Daemon& d = *std::get<std::unique_ptr<Daemon>>(started);
  Notify("READY=1");

  boost::asio::steady_timer drain(d.io);
  // The loop runs until the stop says so: a connection waiting for its device holds no pending
  // operation, and the loop must not end under it.
  auto keep_running = boost::asio::make_work_guard(d.io);
  // After the workers are done: the answers still being written get a little time, then the loop ends.
  std::chrono::steady_clock::time_point stop_until;
  std::function<void()> wait_busy = [&] {
    d.server->CloseIdle();
    if (d.server->Busy() == 0 || std::chrono::steady_clock::now() > stop_until) {
      keep_running.reset();
      d.io.stop();
      return;
    }
    drain.expires_after(std::chrono::milliseconds(20));
    drain.async_wait([&](boost::system::error_code) { wait_busy(); });
  };
  boost::asio::signal_set signals(d.io, SIGTERM, SIGINT, SIGHUP);
  std::function<void()> wait_signal = [&] {
    signals.async_wait([&](boost::system::error_code signal_ec, int number) {
      if (signal_ec) return;
      if (number == SIGHUP) {
        Notify("RELOADING=1");
        Reload(d);
        Notify("READY=1");
        wait_signal();
        return;
      }
      Notify("STOPPING=1");
      Stop(d, [&] {
        stop_until = std::chrono::steady_clock::now() + kStopGrace;
        wait_busy();
      });
    });
  };
  wait_signal();
  d.io.run();
  if (d.stopper.joinable()) d.stopper.join();
  Log(Priority::Info, "stopped");
  return 0;
}

}  // namespace
}  // namespace mirto::daemon

namespace {

int Main(int argc, char** argv) {
  mirto::daemon::Options options;
  CLI::App app{
      "mirtod: owns the cash registers named in its configuration and serves them to the programs on this\n"
      "computer over HTTP/JSON (/api/v1), with a journal that never sends one idempotency key twice.",
      "mirtod"};
  app.set_version_flag("--version", std::string("mirtod ") + MIRTO_VERSION + " (libmirto " + mirto::Version() + ")");
  app.add_option("-c,--config", options.config_file, "configuration file (default, when no --device: /etc/mirto/mirtod.toml, or PREFIX/etc/mirto/mirtod.toml for PREFIX/bin/mirtod)");
  app.add_option("--device", options.devices, "a register NAME=PATH:SPEED, or NAME=PATH to search its speed; repeatable");
  app.add_option("--listen", options.listen, "ADDRESS:PORT to listen on (default 127.0.0.1:8421; port 0: any free)");
  app.add_option("--unix-socket", options.unix_socket, "also listen on this Unix socket");
  app.add_option("--state-dir", options.state_dir, "folder of the journal and the token (default $STATE_DIRECTORY or /var/lib/mirto)");
  app.add_option("--console-dir", options.console_dir, "folder of the web console's files (default: those built in)");
  app.add_option("--tls-cert", options.tls_cert, "TLS certificate chain (PEM); with --tls-key, serve HTTPS");
  app.add_option("--tls-key", options.tls_key, "TLS private key (PEM)");
  app.add_flag("--allow-remote", options.allow_remote, "allow a listen address that is not loopback (needs TLS)");
  app.add_flag("--new-till", options.new_till,
               "the state directory holds a token but no journal, and this is a new till: make a new journal");
  app.footer(
      "Every /api/v1 request (but /api/v1/health) and /metrics need 'Authorization: Bearer TOKEN', the token\n"
      "in STATE_DIR/token. SIGHUP reads the configuration again; SIGTERM finishes the commands being sent\n"
      "and stops. See mirtod(8).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;  // a usage error
  }
  return mirto::daemon::Run(options);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts.
  (void)mallopt(M_ARENA_MAX, mirto::daemon::kMallocArenas);
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail (and the journal say so) instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return Main(argc, argv);
  } catch (const std::exception& error) {
    // The libraries below may throw (memory, a system call of the event loop): say it and end.
    std::fprintf(stderr, "mirtod: error: stopped by an exception: %s\n", error.what());
    return 1;
  } catch (...) {
    std::fputs("mirtod: error: stopped by an exception\n", stderr);
    return 1;
  }
}
