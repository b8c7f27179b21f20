#include "tests/fuzz/entries.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "executor/api/app.h"
#include "executor/api/inbound.h"
#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/net/http_server.h"
#include "executor/server/core.h"
#include "tests/fuzz/loopback.h"

namespace executor::fuzz {
namespace {

namespace fs = std::filesystem;

// Routes a fuzz run answers itself instead of running them: those that end
// or replace the process, those whose work goes out of it (AWS, Let's
// Encrypt, the signal service, pairing with a peer, the diagnostics'
// mailbox), and those that add what background work goes out for (accounts,
// whose brokers the sync and the logins call, and the settings, which hold
// the outside addresses). Any method when `method` is empty. The peer sync
// runs: this executor is never paired, so it refuses every request.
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
// loopback or off; set before the Core is made. The brokers' calls (a
// notifier's check of its token, a login, a symbol master) go to a proxy on
// a closed loopback port, so each fails at once as a broker that cannot be
// reached, and none leaves the machine.
void no_outside_addresses() {
  ::setenv("EXECUTOR_METADATA_URL", "", 1);
  ::setenv("EXECUTOR_IP_ECHO_URL", "", 1);
  ::setenv("EXECUTOR_RELEASE_URL", "http://127.0.0.1:9/executor/stable/manifest.json", 1);
  for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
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

// The body of an answer read as JSON; discarded when it holds none.
Json body_of(std::string_view answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string_view::npos ? Json(Json::value_t::discarded) : loads_or_discarded(answer.substr(at + 4));
}

// The accounts of the brokers that post to this executor's addresses: order
// updates (Zerodha, Paytm Money) and a login's token (Upstox). Their API
// keys and client codes are the ones a fuzz input's bodies may name.
struct Posting {
  std::string_view broker, kind, ref;
  std::string_view creds;  // JSON
  std::string_view client_code;
};
constexpr Posting POSTING[] = {
    {"zerodha", "postback", "acc_zerodha", R"({"api_key": "zkey", "api_secret": "zsecret"})", "ZR1234"},
    {"paytm", "postback", "acc_paytm", R"({"api_key": "pkey", "api_secret": "psecret"})", "PT1234"},
    {"upstox", "notifier", "acc_upstox", R"({"api_key": "ukey", "api_secret": "usecret", "login_method": "approve"})",
     "UP1234"},
};

// Who sends a request, and from where: the administrator, a member or
// nobody signed in, from 127.0.0.1 or from another address of 127/8, which
// the server holds to the rules of another computer's (its caps per
// address, gzip for its JSON).
enum class Who { admin, member, anon };
struct Sender {
  Who who = Who::admin;
  std::uint8_t from = 1;
};

// "<who>[@<n>]": who "anon" or "member", anything else the administrator;
// n a digit from 2 to 9 for 127.0.0.<n>, anything else 127.0.0.1.
Sender sender_of(std::string_view word) {
  Sender s;
  const std::size_t at = word.find('@');
  if (at != std::string_view::npos && at + 2 == word.size() && word[at + 1] >= '2' && word[at + 1] <= '9')
    s.from = static_cast<std::uint8_t>(word[at + 1] - '0');
  const std::string_view name = word.substr(0, at);
  s.who = name == "anon" ? Who::anon : name == "member" ? Who::member : Who::admin;
  return s;
}

// A real Core's web application on loopback, in a data folder of its own,
// with its administrator signed up, a member and the accounts of POSTING;
// kept for the life of the program. `bind_host` is the address the
// application takes itself to be bound to: "127.0.0.1" as the desktop's
// server, "0.0.0.0" as a network server (a cloud executor), which trusts no
// request for coming from this computer. It listens on loopback either way.
struct Served {
  static constexpr const char* PASSWORD = "fuzz horse battery";
  static constexpr const char* MEMBER = "member";
  const bool env_set = (no_outside_addresses(), true);
  const std::string folder = fresh_folder();
  boost::asio::io_context io;
  Core core{io.get_executor(), folder};
  net::HttpServer server{io.get_executor(), net::ServerOptions{.read_timeout_s = 2}};
  // The fuzz's own requests run every route: a header no input can know.
  const std::string own = new_id("fuzz_");
  std::thread thread;
  std::string session, member_session;

  explicit Served(const std::string& bind_host) {
    // Outermost, so that it sees each request before the sign-in checks do.
    server.use([this](net::HttpRequest& req, net::Next next) -> boost::asio::awaitable<net::HttpResponse> {
      const auto found = server.router().match(req.method, req.path);
      if (found.kind == net::Router::Match::Found && unrun(req.method, found.route->pattern.text()) &&
          req.header("X-Fuzz-Own") != std::optional<std::string>(own))
        co_return net::HttpResponse::json(Json{{"unrun", true}});
      co_return co_await next(req);
    });
    create_app(core, server);
    core.bind_host = bind_host;
    server.listen();
    thread = std::thread([this] { server.run(io); });
    sign_in("/api/setup", Json{{"password", PASSWORD}});
    sign_member_in();
    for (const Posting& p : POSTING) save(p);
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
  // One request of the fuzz's own as the administrator, signed in again
  // when an input ended the session.
  std::string as_admin(std::string_view method, std::string_view path, const Json& body = Json::object()) {
    auto send = [&] {
      return exchange(server.port(), head(method, path) + "Cookie: xs=" + session + "\r\nX-Fuzz-Own: " + own +
                                         "\r\nContent-Type: application/json\r\n" + body_part(dumps(body)));
    };
    std::string answer = send();
    if (status_of(answer) != 401) return answer;
    sign_admin_in();
    return send();
  }
  // Signs the administrator up (the first time) or in again, after a
  // request ended the session.
  void sign_in(std::string_view path, const Json& form) {
    const std::string body = dumps(form);
    const std::string answer =
        exchange(server.port(), head("POST", path) + "Content-Type: application/json\r\n" + body_part(body));
    session = session_cookie(answer);
  }
  void sign_admin_in() { sign_in("/api/login", Json{{"username", "admin"}, {"password", PASSWORD}}); }
  // Signs the member in, made anew first: an input may have removed it,
  // disabled it or changed its password.
  void sign_member_in() {
    (void)as_admin("POST", "/api/users",
                   Json{{"username", MEMBER}, {"password", PASSWORD}, {"role", "member"}, {"disabled", false}});
    const std::string body = dumps(Json{{"username", MEMBER}, {"password", PASSWORD}});
    member_session = session_cookie(
        exchange(server.port(), head("POST", "/api/login") + "Content-Type: application/json\r\n" + body_part(body)));
  }
  void save(const Posting& p) {
    (void)as_admin("POST", "/api/accounts",
                   Json{{"account_ref", p.ref},
                        {"broker", p.broker},
                        {"label", p.broker},
                        {"client_code", p.client_code},
                        {"draft", 0},
                        {"creds", loads(p.creds)}});
  }
  // The secret part of this executor's address of `kind` ("postback" or
  // "notifier") for `broker`, as its address route gives it now: an input
  // may have made it anew, or removed the account (saved again then).
  std::string secret_of(std::string_view kind, std::string_view broker) {
    for (const Posting& p : POSTING) {
      if (p.kind != kind || p.broker != broker) continue;
      const std::string route = "/api/accounts/" + std::string(p.ref) + "/" + std::string(kind);
      Json got = body_of(as_admin("GET", route));
      if (!got.is_object() || !got.contains("path")) {
        save(p);
        got = body_of(as_admin("GET", route));
      }
      const std::string path = got.is_object() ? reader::text_at(got, "path") : "";
      return path.substr(path.rfind('/') + 1);
    }
    return "{secret}";
  }
  // The target with "/<kind>/<broker>/{secret}" given this executor's secret.
  std::string with_secret(std::string_view target) {
    std::string out(target);
    for (const std::string_view kind : {"postback", "notifier"}) {
      const std::string lead = "/" + std::string(kind) + "/";
      if (!out.starts_with(lead)) continue;
      const std::size_t slash = out.find('/', lead.size());
      if (slash == std::string::npos || out.compare(slash + 1, 8, "{secret}") != 0) continue;
      out.replace(slash + 1, 8, secret_of(kind, std::string_view(out).substr(lead.size(), slash - lead.size())));
    }
    return out;
  }
};

// Where a request is cut into the pieces it is sent in: up to 8 places,
// the same ones for the same input.
std::vector<std::size_t> cuts_of(std::string_view data, std::size_t size) {
  std::vector<std::size_t> cuts;
  if (size < 2) return cuts;
  std::uint64_t x = std::hash<std::string_view>{}(data) | 1;
  for (int i = 0; i < 8; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    cuts.push_back(1 + x % (size - 1));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// One request of an input (see routes) to `s`; its pieces when `cut`.
void send_route(Served& s, std::string_view data, bool cut) {
  const std::size_t line_end = data.find('\n');
  std::string_view first = data.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : data.substr(line_end + 1);
  const std::string_view who = first.substr(0, first.find(' '));
  first.remove_prefix(std::min(first.size(), who.size() + 1));
  const std::string_view method = first.substr(0, first.find(' '));
  const std::string target = s.with_secret(first.substr(std::min(first.size(), method.size() + 1)));
  const Sender sender = sender_of(who);
  std::string request = s.head(method, target);
  const std::string& session = sender.who == Who::member ? s.member_session : s.session;
  if (sender.who != Who::anon && !session.empty()) request += "Cookie: xs=" + session + "\r\n";
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    request += std::string(line) + "\r\n";
  }
  request += Served::body_part(rest);
  const std::string answer = cut ? exchange_in_pieces(s.server.port(), request, cuts_of(data, request.size()), sender.from)
                                 : exchange(s.server.port(), request, sender.from);
  const int status = status_of(answer);
  // Only the notifier asks a broker before it answers (its answer may be
  // gzip to another computer, so its words are not looked for).
  const bool unreachable = status == 502 && target.starts_with("/notifier/");
  if (status >= 500 && !unreachable)
    throw std::logic_error(std::string(method) + " " + target + " answered " + std::to_string(status));
  if (sender.who != Who::anon && status == 401 && answer.find("login required") != std::string::npos) {
    if (sender.who == Who::member)
      s.sign_member_in();
    else
      s.sign_admin_in();
  }
}

}  // namespace

// A postback or notification body from anyone: always a map, whose texts
// are all UTF-8 (its writing as JSON refuses anything else).
void postback(std::string_view data) {
  const Json payload = _postback_payload(data);
  if (!payload.is_object()) throw std::logic_error("a postback body read as no map");
  (void)dumps(payload);
}

// The first line is "<who>[@<n>] <method> <target>" (sender_of): who
// "anon" sends it without a session, "member" with a member's, anything
// else with the administrator's; from 127.0.0.<n> the server holds it to
// another computer's rules. A target "/postback/<broker>/{secret}" or
// "/notifier/<broker>/{secret}" is sent to this executor's address for
// that broker's account. Header lines follow up to an empty line, then the
// body. The answer is never a server error; a notifier whose broker cannot
// be reached answers as a gateway.
void routes(std::string_view data) {
  static Served s("127.0.0.1");
  send_route(s, data, false);
}

// The same requests to the application as a network server, each sent in
// pieces (cut mid-line, mid-header, mid-body) on its connection.
void routes_network(std::string_view data) {
  static Served s("0.0.0.0");
  send_route(s, data, true);
}

}  // namespace executor::fuzz
