// The self-check of --selfcheck: whether the server's components and the
// libraries under them work in this build of the program, without starting
// the server. Eleven lines, each "ok   <subject>" or
// "FAIL <subject>: <kind>: <message>".
#pragma once
#include <array>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace executor::selfcheck {

// The components in the order they are checked, then the websocket
// client's connect entry and the broker drivers.
inline constexpr std::array<std::string_view, 9> MODULES = {
    "executor.app",     "executor.engine",  "executor.sources",
    "executor.sync",    "executor.updater", "executor.brokers",
    "net.websocket",    "net.websocket.errors", "net.http_server"};
inline constexpr std::string_view CONNECT = "net.websocket.connect";
inline constexpr std::string_view DRIVERS = "broker drivers";

inline std::string ok_line(std::string_view subject) { return "ok   " + std::string(subject); }
inline std::string fail_line(std::string_view subject, std::string_view kind, std::string_view message) {
  return "FAIL " + std::string(subject) + ": " + std::string(kind) + ": " + std::string(message);
}

using Result = std::pair<bool, std::vector<std::string>>;

// A program without the server (the Windows build today): every line FAIL
// with `kind` and `message`.
inline Result without_server(std::string_view kind, std::string_view message) {
  Result r{false, {}};
  for (std::string_view m : MODULES) r.second.push_back(fail_line(m, kind, message));
  r.second.push_back(fail_line(CONNECT, kind, message));
  r.second.push_back(fail_line(DRIVERS, kind, message));
  return r;
}

// What a check needs beyond the program: the folder of the interface files.
struct Options {
  std::string web_folder;
};

// Runs every check; a failure never escapes, it becomes its line.
Result run(const Options& o);

}  // namespace executor::selfcheck
