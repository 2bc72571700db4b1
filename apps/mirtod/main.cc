// mirtod: owns the registers named in its configuration and serves them over HTTP on loopback.
// Front end only: options, files, signals and sockets here; the work is in Service and the library.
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

int Run(const Options& options) {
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
  State held = std::get<State>(std::move(state));
  std::unique_ptr<Journal>& journal = held.journal;
  const std::string& token = held.token;
  if (auto error = journal->HideLines(token)) {
    Log(Priority::Error, "journal: the request lines cannot be hidden: " + *error);
    return 1;
  }
  if (const int interrupted = journal->MarkInterrupted(); interrupted > 0) {
    Log(Priority::Warning, std::to_string(interrupted) + " command(s) were being sent when the service stopped: now \"" +
                               kUnknownStatus + "\", never sent again");
  }

  RaiseFileLimit();
  Metrics metrics;
  Service service(*journal, metrics);
  service.Configure(config);
  JournalKeeper keeper(*journal, [&service] { return service.RetentionLimits(); });

  // The broker client, when configured: its inbox goes to the service again at start.
  std::unique_ptr<MqttFront> mqtt;
  if (config.mqtt) {
    auto made = MqttFront::Create(*config.mqtt, config.state_dir + "/journal.sqlite3", service);
    if (auto* error = std::get_if<std::string>(&made)) {
      Log(Priority::Error, *error);
      service.Stop();
      return 1;
    }
    mqtt = std::get<std::unique_ptr<MqttFront>>(std::move(made));
    metrics.AddSource([front = mqtt.get()] { return front->MetricsText(); });
  }

  boost::asio::io_context io(1);
  const auto listen = *ParseListen(config.listen);
  Api api(service, metrics, MakeApiOptions(config, token, listen.port));
  api.AddReadinessCheck([&service] {
    const JournalHealth journal = service.JournalState();
    return ReadinessCheck{"journal", journal.writable, journal.writable ? "takes writes" : journal.detail};
  });
  ServerOptions server_options{listen.host,
                               listen.port,
                               config.unix_socket,
                               config.tls_cert,
                               config.tls_key,
                               static_cast<std::size_t>(config.max_connections),
                               static_cast<std::size_t>(config.max_connections_per_client),
                               config.idle_timeout_s,
                               config.request_timeout_s};
  HttpServer server(io, api, server_options);
  if (auto error = server.Start()) {
    Log(Priority::Error, *error);
    service.Stop();
    return 1;
  }
  if (mqtt) {
    if (auto error = mqtt->Start()) {
      Log(Priority::Error, *error);
      service.Stop();
      return 1;
    }
  }
  const unsigned short port = server.port();
  api.SetOptions(MakeApiOptions(config, token, port));
  const bool v6 = listen.host.find(':') != std::string::npos;
  Log(Priority::Info, std::string("listening on ") + (config.tls_cert.empty() ? "http://" : "https://") +
                          (v6 ? "[" + listen.host + "]" : listen.host) + ":" + std::to_string(port) +
                          (config.unix_socket.empty() ? "" : " and " + config.unix_socket) + ", " +
                          std::to_string(config.devices.size()) + " device(s), state in " + config.state_dir);
  if (config.devices.empty()) LogNoDevice();
  Notify("READY=1");

  std::thread stopper;
  boost::asio::steady_timer drain(io);
  // The loop runs until the stop says so: a connection waiting for its device holds no pending
  // operation, and the loop must not end under it.
  auto keep_running = boost::asio::make_work_guard(io);
  // After the workers are done: the answers still being written get a little time, then the loop ends.
  std::chrono::steady_clock::time_point stop_until;
  std::function<void()> wait_busy = [&] {
    server.CloseIdle();
    if (server.Busy() == 0 || std::chrono::steady_clock::now() > stop_until) {
      keep_running.reset();
      io.stop();
      return;
    }
    drain.expires_after(std::chrono::milliseconds(20));
    drain.async_wait([&](boost::system::error_code) { wait_busy(); });
  };
  boost::asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  std::function<void()> wait_signal = [&] {
    signals.async_wait([&](boost::system::error_code signal_ec, int number) {
      if (signal_ec) return;
      if (number == SIGHUP) {
        Notify("RELOADING=1");
        auto next = Gather(options);
        if (auto* error = std::get_if<ConfigError>(&next)) {
          Log(Priority::Error, "SIGHUP: the configuration keeps its old state: " + error->message);
        } else {
          Config reloaded = std::get<Config>(std::move(next));
          if (reloaded.listen != config.listen || reloaded.unix_socket != config.unix_socket ||
              reloaded.state_dir != config.state_dir || reloaded.tls_cert != config.tls_cert) {
            Log(Priority::Warning, "SIGHUP: listen address, socket, state directory and TLS change at restart only");
          }
          if (reloaded.mqtt != config.mqtt) {
            Log(Priority::Warning, "SIGHUP: the [mqtt] section changes at restart only");
          }
          reloaded.mqtt = config.mqtt;
          reloaded.listen = config.listen;
          reloaded.state_dir = config.state_dir;
          service.Configure(reloaded);
          api.SetOptions(MakeApiOptions(reloaded, token, port));
          Log(Priority::Info, "SIGHUP: configuration read again, " + std::to_string(reloaded.devices.size()) +
                                  " device(s)");
        if (reloaded.devices.empty()) LogNoDevice();
          config = std::move(reloaded);
        }
        Notify("READY=1");
        wait_signal();
        return;
      }
      Notify("STOPPING=1");
      Log(Priority::Info, "stopping: the commands being sent finish and are answered");
      server.StopAccepting();
      // Workers are joined off the event loop, which must keep writing their answers meanwhile.
      stopper = std::thread([&] {
        if (mqtt) mqtt->StopTaking();
        service.Stop();
        if (mqtt) mqtt->Stop(kMqttGrace);
        boost::asio::post(io, [&] {
          stop_until = std::chrono::steady_clock::now() + kStopGrace;
          wait_busy();
        });
      });
    });
  };
  wait_signal();
  io.run();
  if (stopper.joinable()) stopper.join();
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
