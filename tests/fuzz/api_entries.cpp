#include "tests/fuzz/entries.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "executor/api/app.h"
#include "executor/api/inbound.h"
#include "executor/core/json.h"
#include "executor/net/http_server.h"
#include "executor/server/core.h"
#include "tests/fuzz/loopback.h"

namespace executor::fuzz {
namespace {

namespace fs = std::filesystem;

// Routes a fuzz run answers itself instead of running them: those that end
// or replace the process, those whose work goes out of it (AWS, Let's
// Encrypt, the signal service, a paired peer, the diagnostics' mailbox),
// and those that add what background work goes out for (accounts, whose
// brokers the sync and the logins call, and the settings, which hold the
// outside addresses). Any method when `method` is empty.
struct Unrun {
  std::string_view method;
  std::string_view pattern;
};
constexpr Unrun UNRUN[] = {
    {"", "/api/quit"},
    {"", "/local/quit"},
    {"", "/local/restart"},
    {"", "/api/updates/install"},
    {"POST", "/api/settings"},
    {"POST", "/api/accounts"},
    {"", "/api/setup_file/import"},
    {"", "/peer/v1/sync"},
    {"", "/api/pair/setup"},
    {"", "/api/pair/settings"},
    {"", "/api/pair/sync_now"},
    {"", "/api/pair/add_accounts"},
    {"", "/api/cloud/keys"},
    {"", "/api/cloud/create"},
    {"", "/api/cloud/check"},
    {"", "/api/cloud/prices"},
    {"", "/api/cloud/servers"},
    {"", "/api/cloud/server"},
    {"", "/api/cloud/restart"},
    {"", "/api/cloud/delete"},
    {"", "/api/cloud/open"},
    {"", "/api/cloud/pair"},
    {"", "/api/https/check"},
    {"", "/api/https/issue"},
    {"", "/api/diagnostics/send"},
    {"", "/api/sources/zentrovia"},
    {"", "/api/sources/zentrovia/resync"},
};

bool unrun(std::string_view method, std::string_view pattern) {
  for (const Unrun& u : UNRUN)
    if (u.pattern == pattern && (u.method.empty() || u.method == method)) return true;
  return false;
}

// The outside addresses the Core reads from the environment, all kept on
// loopback or off; set before the Core is made.
void no_outside_addresses() {
  ::setenv("EXECUTOR_METADATA_URL", "", 1);
  ::setenv("EXECUTOR_IP_ECHO_URL", "", 1);
  ::setenv("EXECUTOR_RELEASE_URL", "http://127.0.0.1:9/executor/stable/manifest.json", 1);
}

std::string fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "zexec-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for the fuzz data");
  return pattern;
}

// The status of an HTTP answer; 0 when none came.
int status_of(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// The value of the answer's `xs` cookie (the session), or empty text.
std::string session_cookie(std::string_view answer) {
  const std::size_t at = answer.find("\r\nSet-Cookie: xs=");
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + 17;
  return std::string(answer.substr(from, answer.find_first_of(";\r", from) - from));
}

// A real Core's web application on loopback, in a data folder of its own,
// with its administrator signed up; kept for the life of the program.
struct Served {
  static constexpr const char* PASSWORD = "fuzz horse battery";
  const bool env_set = (no_outside_addresses(), true);
  const std::string folder = fresh_folder();
  boost::asio::io_context io;
  Core core{io.get_executor(), folder};
  net::HttpServer server{io.get_executor(), net::ServerOptions{.read_timeout_s = 2}};
  std::thread thread;
  std::string session;

  Served() {
    // Outermost, so that it sees each request before the sign-in checks do.
    server.use([this](net::HttpRequest& req, net::Next next) -> boost::asio::awaitable<net::HttpResponse> {
      const auto found = server.router().match(req.method, req.path);
      if (found.kind == net::Router::Match::Found && unrun(req.method, found.route->pattern.text()))
        co_return net::HttpResponse::json(Json{{"unrun", true}});
      co_return co_await next(req);
    });
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    server.listen();
    thread = std::thread([this] { server.run(io); });
    sign_in("/api/setup", Json{{"password", PASSWORD}});
  }
  ~Served() {
    server.stop();
    thread.join();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  std::string head(std::string_view method, std::string_view target) const {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(server.port()) + "\r\n";
  }
  static std::string body_part(std::string_view body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }
  // Signs the administrator up (the first time) or in again, after a
  // request ended the session.
  void sign_in(std::string_view path, const Json& form) {
    const std::string body = dumps(form);
    const std::string answer =
        exchange(server.port(), head("POST", path) + "Content-Type: application/json\r\n" + body_part(body));
    session = session_cookie(answer);
  }
};

}  // namespace

// A postback or notification body from anyone: always a map, whose texts
// are all UTF-8 (its writing as JSON refuses anything else).
void postback(std::string_view data) {
  const Json payload = _postback_payload(data);
  if (!payload.is_object()) throw std::logic_error("a postback body read as no map");
  (void)dumps(payload);
}

// The first line is "<who> <method> <target>": who "anon" sends it without
// the session, anything else with the administrator's. Header lines follow
// up to an empty line, then the body. The answer is never a server error.
void routes(std::string_view data) {
  static Served s;
  const std::size_t line_end = data.find('\n');
  std::string_view first = data.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : data.substr(line_end + 1);
  const std::string_view who = first.substr(0, first.find(' '));
  first.remove_prefix(std::min(first.size(), who.size() + 1));
  const std::string_view method = first.substr(0, first.find(' '));
  const std::string_view target = first.substr(std::min(first.size(), method.size() + 1));
  std::string request = s.head(method, target);
  const bool signed_in = who != "anon";
  if (signed_in && !s.session.empty()) request += "Cookie: xs=" + s.session + "\r\n";
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    request += std::string(line) + "\r\n";
  }
  const std::string answer = exchange(s.server.port(), request + Served::body_part(rest));
  const int status = status_of(answer);
  if (status >= 500)
    throw std::logic_error(std::string(method) + " " + std::string(target) + " answered " + std::to_string(status));
  if (signed_in && status == 401 && answer.find("login required") != std::string::npos)
    s.sign_in("/api/login", Json{{"username", "admin"}, {"password", Served::PASSWORD}});
}

}  // namespace executor::fuzz
