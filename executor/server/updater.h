// The server's self-update component. For now it carries what the entry and
// the local control API need of it: the exit code a quit or restart leaves
// for the entry, and the running HTTP server it stops. The release checks,
// downloads and installs join it with their own work.
#pragma once
#include <optional>
#include <string>

namespace executor {
class Settings;
class Store;
namespace net {
class HttpServer;
}

// The exit code that asks the launcher to apply a staged release and start
// the server again.
inline constexpr int RESTART_CODE = 75;

// <data folder>/app, created with its parents when missing.
std::string app_dir();

class Updater {
 public:
  // `ddir` empty: data_dir(). The engine and its notice function join the
  // constructor when the engine lands.
  Updater(Settings& settings, Store& store, std::string ddir = {});

  Settings& settings;
  Store& store;
  const std::string ddir;
  // The running HTTP server, handed over by the entry before it serves.
  net::HttpServer* server = nullptr;
  // The code the entry exits with once the server has stopped; none: 0.
  std::optional<int> restart_code;
  // Why the server was told to stop, for the line the entry prints; the
  // first reason given stands.
  std::string stop_reason;

  // <ddir>/app, created when missing.
  std::string app_dir() const;

  // Ends the server for good: exit code 0, and the server is told to stop.
  void request_quit(const std::string& reason = "quit from the local control API");
  // Sets the exit code and tells the server, when there is one, to stop
  // gracefully; without a server the code applies whenever it next stops.
  void stop_with(int code, const std::string& reason);
};

}  // namespace executor
