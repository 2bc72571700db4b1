// The bench's HTTP client for mirtod's per-command rows: keyed commands one after another over one
// keep-alive connection, alone or in batches, each answer checked (status 200, "ok" true for every
// command). It prints one JSON line: the seconds the whole run took and each command's own "ms".
// The rows measure the service; a client in Python spent 0.3 ms of its own on each command, half
// of what the goal allows the service, and more on the batches' JSON.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include <CLI/CLI.hpp>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Json = nlohmann::json;

// The batch run's command: 0x11 with an empty line, whose one field reads as 0.
Json Command() { return Json{{"code", "11"}, {"fields", Json::array({0})}}; }

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string token_file;
  std::string device = "a";
  std::string key_prefix;
  int count = 0;
  int batch = 0;  // 0: one command per request
};

std::string ReadToken(const std::string& path) {
  std::ifstream in(path);
  std::string token;
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return token;
}

// Each command's answer: fails the run unless it is ok; its "ms" goes to `ms`.
bool TakeAnswer(const Json& answer, Json& ms) {
  if (!answer.is_object() || !answer.value("ok", false)) return false;
  ms.push_back(answer.value("ms", 0.0));
  return true;
}

int Run(const Options& options) {
  const std::string token = ReadToken(options.token_file);
  if (token.empty()) {
    std::cerr << "mirtod-bench-client: no token in " << options.token_file << "\n";
    return 2;
  }
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::connect(socket, asio::ip::tcp::resolver(io).resolve(options.host, options.port));
  socket.set_option(asio::ip::tcp::no_delay(true));
  const std::string target = "/api/v1/devices/" + options.device + "/commands";
  boost::beast::flat_buffer buffer;
  Json ms = Json::array();
  const auto started = std::chrono::steady_clock::now();
  const int per_request = options.batch > 0 ? options.batch : 1;
  for (int i = 0; i < options.count; i += per_request) {
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, options.host + ":" + options.port);
    request.set(http::field::authorization, "Bearer " + token);
    request.set(http::field::content_type, "application/json");
    if (options.batch > 0) {
      Json commands = Json::array();
      for (int j = i; j < std::min(options.count, i + per_request); ++j) {
        Json command = Command();
        command["key"] = options.key_prefix + std::to_string(j);
        commands.push_back(std::move(command));
      }
      request.body() = commands.dump();
    } else {
      request.set("Idempotency-Key", options.key_prefix + std::to_string(i));
      request.body() = Command().dump();
    }
    request.prepare_payload();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    const Json answer = Json::parse(response.body(), nullptr, false);
    bool ok = response.result_int() == 200 && !answer.is_discarded();
    if (ok && options.batch > 0) {
      const Json& results = answer.contains("results") ? answer["results"] : Json();
      const int expected = std::min(options.count, i + per_request) - i;
      ok = results.is_array() && static_cast<int>(results.size()) == expected;
      for (std::size_t k = 0; ok && k < results.size(); ++k) ok = TakeAnswer(results[k], ms);
    } else if (ok) {
      ok = TakeAnswer(answer, ms);
    }
    if (!ok) {
      std::cerr << "mirtod-bench-client: command " << i << " failed: " << response.result_int() << " "
                << response.body() << "\n";
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << Json{{"seconds", seconds}, {"ms", ms}}.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Keyed 0x11 commands to mirtod, one after another, for the bench."};
  app.add_option("--host", options.host, "the service's address");
  app.add_option("--port", options.port, "the service's port")->required();
  app.add_option("--token-file", options.token_file, "the file with the service's token")->required();
  app.add_option("--device", options.device, "the device's name");
  app.add_option("--keys", options.key_prefix, "each command's key: this and its number")->required();
  app.add_option("--count", options.count, "how many commands")->required()->check(CLI::PositiveNumber);
  app.add_option("--batch", options.batch, "commands per request (0: one, without a batch)")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);
  try {
    return Run(options);
  } catch (const std::exception& error) {
    std::cerr << "mirtod-bench-client: " << error.what() << "\n";
    return 1;
  }
}
