#include "executor/server/entry.h"

#include <openssl/rand.h>
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <variant>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "executor/certs/manager.h"
#include "executor/core/platform.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/version.h"
#include "executor/net/http_client.h"
#include "executor/net/http_server.h"
#include "executor/pair/peerlink.h"
#include "executor/server/core.h"
#include "executor/server/instance.h"
#include "executor/server/sessions/users.h"
#include "executor/updates/updater.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

namespace fs = std::filesystem;

namespace {

// How long the requests open at a stop may take to finish once their calls
// out of the process have been given up.
constexpr double STOP_GRACE_S = 0.5;

// The process id the other executor wrote into its lock file, when the file
// can be read (on Windows its locked byte can't).
std::optional<long long> lock_holder(const fs::path& app_folder) {
  std::ifstream in(app_folder / "executor.lock");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const Json held = loads(text);
    const Json* pid = reader::member(held, "pid");
    if (pid && pid->is_number_integer()) return pid->get<long long>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

int port_from(const Json& value, const std::string& source) {
  std::optional<int64_t> n;
  if (value.is_number_integer()) {
    n = value.get<int64_t>();
  } else if (value.is_string()) {
    // A whole number only: "12.5" and "1e3" are not ports.
    std::string t = trim(value.get<std::string>());
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) n = v;
  }
  if (!n || *n < 0 || *n > 65535)
    throw StartupError(source + " is not a port number (a whole number from 0 to 65535): " + dumps(value));
  return static_cast<int>(*n);
}

}  // namespace

std::string busy_line(instance::Busy why, int port, std::optional<long long> pid) {
  const std::string p = std::to_string(port);
#if defined(_WIN32)
  (void)pid;
  const std::string stop = "tray > Quit, or Task Manager";
  const std::string find_port = "tray > Quit, or Task Manager; \"netstat -ano\" shows which process holds the port";
#elif defined(__APPLE__)
  (void)pid;
  const std::string stop = "tray > Quit, or Activity Monitor";
  const std::string find_port = "tray > Quit; \"lsof -i :" + p + "\" shows which program holds it";
#else
  const std::string stop =
      "tray > Quit, or \"kill " + (pid ? std::to_string(*pid) : std::string("<its process id>")) + "\"";
  // No tray on Linux: the program is found by its port.
  const std::string find_port = "\"ss -ltnp 'sport = :" + p + "'\" shows which program holds it";
#endif
  if (why == instance::Busy::folder)
    return "Another Zentrovia Executor is still running on this computer with the same data and did not stop. This "
           "copy stops so that only one trades. Quit the other one (" +
           stop + "), then start the executor again.";
  const std::string other = std::to_string(port < 65535 ? port + 1 : port - 1);
  return "Port " + p +
         " is in use by another program, or by a Zentrovia Executor on another data folder. "
         "This copy stops. Quit that program (" +
         find_port + "), or start this one on another port with --port " + other + " (or the setting ui.port).";
}

namespace {

struct Options {
  std::optional<std::string> data, host;
  std::optional<int> port;
};

// The parsed command line, or the exit code when there is nothing to run.
std::variant<Options, int> parse_command_line(int argc, char** argv) {
  CLI::App app{"Zentrovia Executor server", "zentrovia-executor-server"};
  Options o;
  // The help names each default where it comes from: the options have none
  // of their own, since the environment and the settings come after them.
  const Json& ui = GLOBAL_DEFAULTS.at("ui");
  app.add_option("--data", o.data, "data directory (default ./data or EXECUTOR_DATA)")->type_name("FOLDER");
  app.add_option("--host", o.host,
                 "address to listen on (default EXECUTOR_BIND, else the setting ui.bind: " + ui.at("bind").get<std::string>() +
                     ")")
      ->type_name("ADDRESS");
  app.add_option("--port", o.port,
                 "port to listen on, 0 to 65535 (default EXECUTOR_PORT, else the setting ui.port: " +
                     std::to_string(ui.at("port").get<int>()) + ")")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535).description(""));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "zentrovia-executor-server: error: " << e.what() << "\n";
    return 2;
  }
  return o;
}

// The ui section, read through a store opened for this alone: Core is built
// only once the guard holds the data folder, so a second copy never runs the
// clean-ups of a data folder another copy still trades on. A folder without
// a database has only the defaults: it is left for Core to create, once,
// and no store (not even one in memory, with its whole schema) is built just
// to read them, nor the folder made: a start refused for a bad value leaves
// nothing behind.
Json ui_settings() {
  const std::string path = platform::utf8_under(data_dir_path(), "executor.db");
  std::error_code ec;
  if (!fs::exists(platform::utf8_path(path), ec) && !ec) return GLOBAL_DEFAULTS.at("ui");
  Store store(path);
  Settings settings(store);
  return settings.section("ui");
}

// Every connection is a descriptor: the common soft limit of 1,024 is far
// below what the hard limit allows a server.
void raise_open_files() {
#ifndef _WIN32  // sockets are no C runtime descriptors there
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    LOG_WARN(log::get("executor"), "the open-file limit stays at its soft value: {}", std::strerror(errno));
#endif
}

// The address a browser on this computer opens for `host`.
std::string browser_address(const std::string& scheme, const std::string& host, int port) {
  std::string shown = host;
  if (shown.empty() || shown == "0.0.0.0" || shown == "::" || shown == "localhost") shown = "127.0.0.1";
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  return scheme + "://" + shown + ":" + std::to_string(port) + "/";
}

// The line that tells a newcomer where to go and what happens there.
std::string serving_line(Core& core, const std::string& scheme, const std::string& host, int port) {
  // A sign-in of the oldest format becomes a user at its first use.
  const bool first = UserRecords(core.store()).none();
  return fmt::format("{} is serving: open {} in a browser{}", APP_NAME, browser_address(scheme, host, port),
                     first ? "; the first visit sets up the first user, with a name and a password"
                           : " and sign in");
}

// SIGTERM (a service stop) and SIGINT (Ctrl-C) stop the server as a quit
// does: no new requests, the open ones finished, Core's tasks stopped and
// the store closed. A second signal while stopping ends the process at once.
void stop_on_signals(boost::asio::signal_set& signals, Core& core, net::HttpServer& server) {
  signals.async_wait([&signals, &core, &server](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (server.stopping()) {
      LOG_WARN(log::get("executor"), "a second {} while stopping: ending at once", sig == SIGINT ? "SIGINT" : "SIGTERM");
      std::_Exit(1);
    }
    core.updater().request_quit(sig == SIGINT ? "interrupted (SIGINT, Ctrl-C)" : "asked to stop (SIGTERM)");
    server.stop();
    stop_on_signals(signals, core, server);
  });
}

int serve(const Options& o, const AppFactory& create_app) {
  auto log = log::get("executor");
  // A --port or EXECUTOR_PORT that is no port is refused before the data
  // folder is read.
  given_port(o.port);
  const Json ui = ui_settings();
  const std::string host = resolve_host(o.host, ui);
  const int port = resolve_port(o.port, ui);
  instance::Busy kept_out = instance::Busy::folder;
  auto lock = instance::single(platform::utf8_path(app_dir()), port, instance::WAIT_S, &kept_out);
  if (!lock) {
    LOG_ERROR(log, "{}", busy_line(kept_out, port, lock_holder(platform::utf8_path(app_dir()))));
    return instance::BUSY_CODE;
  }

  raise_open_files();
  boost::asio::io_context io;
  // Taken before Core opens anything: from here a signal stops the server
  // in order instead of ending the process.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  Core core(io.get_executor());
  core.local_token = new_local_token();
  core.bind_host = host;

  net::ServerOptions options;
  options.host = host;
  options.port = port;
  // Bodies are read before a route's own checks run (the guard refuses from
  // the head): no request may make the server hold more than a small JSON
  // body unless its route allows it.
  options.max_body = MAX_BODY;
  // A stop ends within about a second whatever an open request waits on:
  // the calls out of the process are given up at once (below), and what is
  // still open after this is cut off.
  options.graceful_s = STOP_GRACE_S;
  net::HttpServer server(io.get_executor(), options);
  server.on_stopping([ex = io.get_executor()] { net::end_outside_calls(ex); });
  build_routes(core, server, create_app);
  // Only exactly "1" asks for HTTPS; "true" or "yes" keep plain HTTP.
  const bool tls = env_or_empty("EXECUTOR_TLS") == "1";
  if (tls) {
    auto context = certs::serving_context(core.settings(), core.ddir, env_or_empty("EXECUTOR_PUBLIC_HOST"),
                                          &core.certs().serving_obtained);
    server.set_tls(context);
    core.certs().ssl_context = context.get();  // the server keeps it for its life
  }
  try {
    server.listen();
  } catch (const std::exception& e) {
    LOG_ERROR(log, "cannot listen on {}:{}: {}", host, port, e.what());
    return 1;
  }
  core.listen_port = server.port();
  try {
    write_ui_json(platform::utf8_path(core.updater().app_dir()), server.port(), tls ? "https" : "http",
                  core.local_token);
  } catch (const std::exception&) {
    // The server still runs; local programs find an older file or none.
  }
  core.peerlink().port = server.port();
  core.peerlink().bind_host = host;
  core.updater().server = &server;
  stop_on_signals(signals, core, server);
  log->info("{}", serving_line(core, tls ? "https" : "http", host, server.port()));
  try {
    server.run(io);
  } catch (const std::exception& e) {
    LOG_ERROR(log, "the server stopped on an error: {}", e.what());
    return 1;
  }
  const std::string& why = core.updater().stop_reason;
  // A disk that fails makes the stop no less orderly: every result told
  // was saved before it was told, and what the stop could not save has
  // been named in the log. The stop line says so, and the code is the
  // stop's own.
  if (const std::optional<DiskTrouble> trouble = core.store().disk_trouble())
    LOG_WARN(log, "{} stopped: {}; the disk of {} {}", APP_NAME, why.empty() ? "the server ended" : why,
             core.store().path, disk_words(trouble->fault));
  else
    log->info("{} stopped: {}", APP_NAME, why.empty() ? "the server ended" : why);
  return core.updater().restart_code.value_or(0);
}

}  // namespace

std::string resolve_host(const std::optional<std::string>& option, const Json& ui) {
  if (option && !option->empty()) return *option;
  if (std::string env = env_or_empty("EXECUTOR_BIND"); !env.empty()) return env;
  return reader::text_or_empty(reader::member(ui, "bind"));
}

std::optional<int> given_port(std::optional<int> option) {
  if (option && *option != 0) return *option;
  if (std::string env = env_or_empty("EXECUTOR_PORT"); !env.empty()) return port_from(Json(env), "EXECUTOR_PORT");
  return std::nullopt;
}

int resolve_port(std::optional<int> option, const Json& ui) {
  if (const std::optional<int> given = given_port(option)) return *given;
  const Json* setting = reader::member(ui, "port");
  if (reader::blank(setting)) throw StartupError("No port to listen on: give --port, EXECUTOR_PORT or ui.port");
  return port_from(*setting, "The setting ui.port");
}

std::string new_local_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes for the local token");
  return b64u(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void build_routes(Core& core, net::HttpServer& server, const AppFactory& create_app) {
  core.store().unsynced([&] { create_app(core, server); });
  core.store().sync_log();
}

void write_ui_json(const fs::path& app_folder, int port, const std::string& scheme, const std::string& token) {
  const std::string text = dumps(Json{{"port", port}, {"scheme", scheme}, {"token", token}});
  replace_private_file(platform::path_utf8(app_folder / "ui.json"), text);
}

int server_main(int argc, char** argv, const AppFactory& create_app) {
  auto parsed = parse_command_line(argc, argv);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const Options& o = std::get<Options>(parsed);
  // Before anything asks for the data folder; child processes inherit it.
  if (o.data && !o.data->empty()) platform::set_env("EXECUTOR_DATA", *o.data);
  log::set_level(spdlog::level::info);
  try {
    return serve(o, create_app);
  } catch (const std::exception& e) {
    LOG_ERROR(log::get("executor"), "start-up failed: {}", e.what());
    return 1;
  }
}

int server_main(const std::string& program, const std::vector<std::string>& options, const AppFactory& create_app) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  return server_main(static_cast<int>(texts.size()), argv.data(), create_app);
}

}  // namespace executor
