// The server process's entry: command line, environment and settings turned
// into one running server around Core, guarded against a second copy on the
// same data folder, with the address file local programs read, ending with
// the exit code the supervisor acts on.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/server/instance.h"

namespace executor {
class Core;
namespace net {
class HttpServer;
}

// The error line logged before exiting with instance::BUSY_CODE: what kept
// this copy out, and this system's own way to stop the other program. `pid`
// is the other executor's process, when its lock file names it.
std::string busy_line(instance::Busy why, int port, std::optional<long long> pid = std::nullopt);

// Largest request body a route reads unless it sets a limit of its own.
inline constexpr size_t MAX_BODY = 1u << 20;

// A start-up value that cannot be used (a port that is no whole number).
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The listening address: the first non-empty of --host, EXECUTOR_BIND and
// ui.bind, unchanged.
std::string resolve_host(const std::optional<std::string>& option, const Json& ui);
// The port: --port unless absent or 0, else the first non-empty of
// EXECUTOR_PORT and ui.port as a whole number (text holding one is fine).
// StartupError names the source of a value that is not a port.
int resolve_port(std::optional<int> option, const Json& ui);
// The port --port or EXECUTOR_PORT gives, by the same rules; none when
// neither does.
std::optional<int> given_port(std::optional<int> option);

// 24 secure random bytes as unpadded base64url (32 characters).
std::string new_local_token();

// Writes <app folder>/ui.json: {"port": ..., "scheme": ..., "token": ...} in
// the stored form, no newline. The file holds the token that can stop the
// server, so it is created owner-only and replaced whole by a rename; readers
// never see half a file. Throws on any file-system error.
void write_ui_json(const std::filesystem::path& app_folder, int port, const std::string& scheme,
                   const std::string& token);

// Builds the web application of a Core on a server (create_app).
using AppFactory = std::function<void(Core&, net::HttpServer&)>;

// Builds the routes of `core` on `server`, then makes the start's commits
// (Core's build leaves its own unsynced, and the routes' join them) durable
// with one sync: what a start set up is on disk before anything is served.
void build_routes(Core& core, net::HttpServer& server, const AppFactory& create_app);
// The whole entry; returns the process's exit code.
int server_main(int argc, char** argv, const AppFactory& create_app);
// The same for a program that hands on its own command line: its name,
// then the server's options.
int server_main(const std::string& program, const std::vector<std::string>& options, const AppFactory& create_app);

}  // namespace executor
