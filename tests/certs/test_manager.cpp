// The certificate manager: its responder byte for byte, the readiness
// checks, whole issuances against Pebble with the pair served live, the
// switch back, renewal on a moved clock and its notices.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <thread>

#include "executor/certs/manager.h"
#include "executor/certs/responder.h"
#include "executor/certs/tls.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/certs/make_cert.h"
#include "tests/support/app_serving.h"
#include "tests/support/pebble.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_manager {

namespace asio = boost::asio;
using asio::ip::tcp;
using certs::CertManager;
using certs::JobState;

// Runs `work` on a thread while the loop serves; its result.
template <typename F>
auto while_serving(asio::io_context& io, F work) {
  // The client calls in these tests block, and what they talk to runs on this thread's loop, so
  // they need a thread of their own. The loop runs in slices of 5 ms until the result is there;
  // get() also passes on an exception thrown by the work.
  auto done = std::async(std::launch::async, std::move(work));
  // A loop that was stopped or ran out of work returns from run_for at once until it is restarted.
  io.restart();
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) io.run_for(std::chrono::milliseconds(5));
  return done.get();
}

// What a peer reads back after sending `bytes` (then closing its side when
// `half_close`): everything until the server closes.
std::string exchange(int port, const std::string& bytes, bool half_close = true) {
  // This context is never run: the blocking calls below need it only to make the socket.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // The server may close before it has read everything.
  boost::system::error_code ec;
  if (!bytes.empty()) asio::write(s, asio::buffer(bytes), ec);
  // Without the half close the server sees a peer that is silent but still there, so its own
  // limits have to end the exchange.
  if (half_close) s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  // Ends at the server's close or at an error. Either way out keeps what arrived before, so an
  // empty result means that no answer was received.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// Answers are compared byte for byte, so the length has to fit the body: "not found" has 9
// characters.
const std::string NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";

// Method and path are matched exactly: a lower-case get, or a query after the published token, is
// answered as not found.
TEST(Responder, AnswersOnlyAGetOfAPublishedTokenAndClosesEveryConnection) {
  asio::io_context io;
  const int port = free_port();
  // An empty optional means that the token is not published, and the responder turns it into the
  // 404.
  certs::TokenLookup lookup = [](const std::string& t) -> std::optional<std::string> {
    if (t == "tok") return std::string("tok.thumb");
    return std::nullopt;
  };
  auto responder = certs::open_responder(io.get_executor(), port, lookup);
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntok.thumb";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  // A peer that sends nothing and closes its side still gets the 404, while a request line of 64
  // KiB is dropped without an answer. Bare LF line ends are accepted like CRLF.
  const std::vector<Case> cases = {
      {"published token", "GET /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"LF line ends, peer closes early", "GET /.well-known/acme-challenge/tok HTTP/1.1\nHost: x\n", ok},
      {"HEAD", "HEAD /.well-known/acme-challenge/tok HTTP/1.1\r\n\r\n", NOT_FOUND},
      {"POST", "POST /.well-known/acme-challenge/tok HTTP/1.1\r\n\r\n", NOT_FOUND},
      {"lower-case get", "get /.well-known/acme-challenge/tok HTTP/1.1\r\n\r\n", NOT_FOUND},
      {"a query", "GET /.well-known/acme-challenge/tok?x=1 HTTP/1.1\r\n\r\n", NOT_FOUND},
      {"unknown token", "GET /.well-known/acme-challenge/other HTTP/1.1\r\n\r\n", NOT_FOUND},
      {"other path", "GET /tok HTTP/1.1\r\n\r\n", NOT_FOUND},
      {"one word", "GET\r\n\r\n", NOT_FOUND},
      {"nothing at all", "", NOT_FOUND},
      {"a 64 KiB line", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // exchange reads until the connection ends, so a responder that left one open after its answer
    // would hang the test here.
    EXPECT_EQ(while_serving(io, [&] { return exchange(port, c.request); }), c.answer);
  }
  // close() comes first, then join() waits for what is still running. That needs the loop, so both
  // have to be done before io is destroyed.
  responder->close();
  run(io, responder->join());
}

TEST(Responder, ClosesStalledAndEndlessRequestsWithoutAnAnswer) {
  asio::io_context io;
  const int port = free_port();
  // Knows whatever token is asked for, so a missing answer can't be blamed on the lookup.
  certs::TokenLookup lookup = [](const std::string&) { return std::optional<std::string>("k"); };
  // The listener is built directly here, not by open_responder, so that the handler can pass its
  // own limit of 0.3 seconds.
  certs::PortListener listener(io.get_executor(), port, [lookup](tcp::socket s) {
    return certs::answer_challenge(std::move(s), lookup, 0.3);
  });
  // The loop below adds complete header lines until the request passes 40 KiB. Each line is short,
  // so it is the sum of the headers that goes too far, not the length of one line.
  std::string endless = "GET /.well-known/acme-challenge/t HTTP/1.1\r\n";
  while (endless.size() < 40 * 1024) endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  // Silence and a request that stops in its headers are cut off, nothing
  // answered; so are headers past the cap, though they end and the peer waits.
  for (const std::string& request : {std::string(), std::string("GET /.well-known/acme-challenge/t HTTP/1.1\r\n")})
    EXPECT_EQ(while_serving(io, [&] { return exchange(port, request, false); }), "");
  // With its blank line the request is complete and names a known token; only its size is left as
  // the reason for the empty answer.
  EXPECT_EQ(while_serving(io, [&] { return exchange(port, endless + "\r\n", true); }), "");
  listener.close();
  run(io, listener.join());
}

// Past its cap of open exchanges the responder closes a connection at once,
// unanswered, and the held ones keep their place; a request fed a byte at a
// time, each byte well within any wait for a line, is cut at the deadline of
// the whole request. Once the slow ones are gone the CA is answered again.
TEST(Responder, CapsItsOpenExchangesAndGivesAWholeRequestADeadline) {
  asio::io_context io;
  const int port = free_port();
  certs::TokenLookup lookup = [](const std::string&) { return std::optional<std::string>("k"); };
  // The last argument is the cap of four open exchanges, and 0.6 is the time in seconds allowed
  // for a whole request.
  certs::PortListener listener(
      io.get_executor(), port,
      [lookup](tcp::socket s) { return certs::answer_challenge(std::move(s), lookup, 0.6); }, 4);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  const std::string request = "GET /.well-known/acme-challenge/t HTTP/1.1\r\nHost: x\r\n\r\n";
  // Filled on the client's thread and checked on the test's thread after the work has ended, so
  // the two never touch it at once.
  struct Seen {
    bool past_cap_closed_unanswered = false, held_open = false;
    double drip_cut_after_s = 0;
    std::string answered_after;
  };
  const Seen seen = while_serving(io, [&] {
    Seen out;
    asio::io_context client;
    std::vector<tcp::socket> held;
    for (int i = 0; i < 4; ++i) held.emplace_back(client).connect(at);
    // connect returns as soon as the kernel has the connection, maybe before the responder took
    // it. The pause gives the loop time to take all four and stays below the 0.6 s at which they
    // would be cut.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all four accepted
    tcp::socket extra(client);
    extra.connect(at);
    boost::system::error_code ec;
    std::string got;
    asio::read(extra, asio::dynamic_buffer(got), ec);
    // End of file with nothing read is an orderly close without an answer; a reset would leave a
    // different error in ec.
    out.past_cap_closed_unanswered = ec == asio::error::eof && got.empty();
    // available counts unread bytes, so 0 means that the held connection was sent no answer. The
    // call also clears the end-of-file error that the read left in ec; the loop over drip needs
    // that, since it runs only while ec is clear.
    out.held_open = held[0].available(ec) == 0 && !ec;
    // Gives the four places back. The pause after it lets the responder notice the closes before
    // drip asks for a place.
    for (auto& h : held) h.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A byte every 50 ms: fourteen times the deadline if let through.
    tcp::socket drip(client);
    drip.connect(at);
    const auto start = std::chrono::steady_clock::now();
    // Run to its end the loop takes 160 * 50 ms = 8 s. Once the responder has closed the
    // connection, a later write fails, sets ec and ends the loop early.
    for (std::size_t i = 0; i < 160 && !ec; ++i) {
      // Sends one character of the header line per turn and starts over after 32: i = 0 and i = 32
      // both send the X.
      asio::write(drip, asio::buffer(std::string("X-Slow: aaaaaaaaaaaaaaaaaaaaaa\r\n").substr(i % 32, 1)), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    out.drip_cut_after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.answered_after = exchange(port, request);
    return out;
  });
  EXPECT_TRUE(seen.past_cap_closed_unanswered);
  EXPECT_TRUE(seen.held_open);
  // The bound lies between the deadline of 0.6 s and the 8 s of a drip that is let through, with
  // room for a slow machine.
  EXPECT_LT(seen.drip_cut_after_s, 4.0) << "the drip went on to its end";
  EXPECT_TRUE(seen.answered_after.starts_with("HTTP/1.1 200 OK")) << seen.answered_after;
  listener.close();
  run(io, listener.join());
}

// With the open-file limit close at hand, a flood of slow connections to the
// responder takes no more descriptors than its cap, and the web server beside
// it goes on answering.
TEST(Responder, AFloodOfSlowConnectionsLeavesTheWebServerItsDescriptors) {
  asio::io_context io;
  const int port = free_port();
  certs::TokenLookup lookup = [](const std::string&) { return std::optional<std::string>("k"); };
  // With 30 seconds per request the slow connections are still open when the web server is asked,
  // so a time limit can't free their descriptors in time; the cap has to hold them down.
  certs::PortListener listener(io.get_executor(), port, [lookup](tcp::socket s) {
    return certs::answer_challenge(std::move(s), lookup, 30);
  });
  net::HttpServer web(io.get_executor(), net::ServerOptions{.max_connections = 64});
  web.route({"GET"}, "/", [](net::HttpRequest&) -> asio::awaitable<net::HttpResponse> {
    co_return net::HttpResponse::text("ok");
  });
  web.listen();
  net::Task serving = net::spawn(io.get_executor(), web.serve());
  // The number depends on what the process has open already, so the limit below is set relative to
  // this count and not to a fixed value.
  std::size_t open_files = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++open_files;
  rlimit was{};
  ::getrlimit(RLIMIT_NOFILE, &was);
  // The limit holds for the whole process, so the old value is kept and put back before the answer
  // is checked.
  rlimit tight = was;
  // The 150 client ends leave 80 descriptors for the server side. Without a cap the flood would
  // need 150 + 150 = 300, more than the 230, and the web server could get none for its own
  // connection.
  tight.rlim_cur = open_files + 230;  // the flood's own ends, the cap's, and a little
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::string answer = while_serving(io, [&] {
    asio::io_context client;
    std::vector<tcp::socket> flood;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    for (int i = 0; i < 150; ++i) {
      boost::system::error_code ec;
      // Taking the error into ec keeps connect from throwing; a connection that fails is simply
      // part of the flood.
      flood.emplace_back(client).connect(at, ec);
    }
    // Gives the loop time to take in the flood, so that the web server is asked while the
    // responder is at its fullest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(web.port())));
    const timeval wait{3, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Connection: close makes the web server end the connection after its answer, and that is what
    // ends the read.
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    return got;
  });
  ::setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // Both are told to stop before either is waited for; run then drives the loop until their tasks
  // have ended.
  web.stop();
  listener.close();
  run(io, serving.wait());
  run(io, listener.join());
}

// A manager whose outside world is this fixture. The identity, the clocks, the address detection
// and the name lookup read the members below, so a test changes a member and the manager meets the
// new value at its next call. The callbacks hold this, and the later members use the earlier ones,
// so the order of declaration counts.
class Manager : public ::testing::Test {
 protected:
  TempDir dir;
  asio::io_context io;
  Store store{(dir.path() / "executor.db").string()};
  Settings settings{store};
  // One port for both sides: the manager answers challenges on it, and Pebble is told to ask
  // there.
  int acme_port = free_port();
  ScopedEnv env;
  // What is known of the machine so far: the manager reads it through the first callback and
  // stores a new detection through the second.
  Json detected = Json::object();
  // The identity in force. Its public address can differ from the detected one, as it does for the
  // private override in the readiness checks.
  Json machine = Json{{"public_ip", ""}};
  // What a detection returns. It has no public address, so the domain check has nothing to compare
  // with, and executor.test passes although it points to 127.0.0.1.
  Json found = Json{{"public_ip", ""}, {"local_ip", "10.0.0.5"}, {"public_ip_source", ""}};
  std::vector<std::pair<std::string, std::string>> notices;
  // The manager's clocks stand still unless a test moves them: mono, in seconds, measures the time
  // since a switch, and utc is compared with the end of a certificate.
  double mono = 5000;
  std::time_t utc = std::time(nullptr);
  int detects = 0;
  int resolves = 0;
  double resolve_delay_s = 0;
  // A name missing from this map does not resolve, which the readiness check reports as dns.
  std::map<std::string, std::vector<std::string>> names{{"executor.test", {"127.0.0.1"}}};
  std::unique_ptr<CertManager> manager;
  std::unique_ptr<Pebble> pebble;
  // The manager gets only a plain pointer to this context, so the fixture has to keep it alive for
  // as long as the manager may install into it.
  std::shared_ptr<net::ServerTls> tls;
  std::unique_ptr<net::HttpServer> https;
  std::unique_ptr<AppServing> serving;

  void SetUp() override {
    // "1" turns server mode on. std::nullopt stands for a variable that is not set, so a value
    // from the surrounding environment can't direct the tests elsewhere.
    env.set("EXECUTOR_TLS", "1")
        .set("EXECUTOR_ACME_PORT", std::to_string(acme_port))
        .set("EXECUTOR_ACME_DIRECTORY", std::nullopt)
        .set("EXECUTOR_ACME_STAGING", std::nullopt)
        .set("EXECUTOR_PUBLIC_HOST", std::nullopt)
        .set("EXECUTOR_IP_ECHO_URL", "https://echo.example.net");
    manager = make_manager();
  }
  void TearDown() override {
    // The HTTPS serving ends first, while the manager and its context still exist. stop() is a
    // coroutine, so it needs the loop to finish.
    serving.reset();
    run(io, manager->stop());
  }

  std::unique_ptr<CertManager> make_manager() {
    // The four callbacks in their order: read the detected identity, store it, read the identity
    // in force, give a notice.
    certs::ManagerPorts ports{[this] { return detected; }, [this](Json id) { detected = std::move(id); },
                              [this] { return machine; },
                              [this](const std::string& level, const std::string& text) {
                                notices.emplace_back(level, text);
                              }};
    // Starts from the real environment and replaces the clocks, the detection and the name lookup;
    // what is not replaced here stays real.
    certs::ManagerEnv e = certs::ManagerEnv::real();
    e.monotonic = [this] { return mono; };
    e.utc_now = [this] { return utc; };
    e.detect = [this](bool) -> asio::awaitable<Json> {
      ++detects;
      co_return found;
    };
    // name is taken by value because the coroutine may sleep before it uses it; a reference could
    // by then point to a string that is gone.
    e.resolve_v4 = [this](std::string name) -> asio::awaitable<std::optional<std::vector<std::string>>> {
      ++resolves;
      // Keeps a lookup open for as long as a test wants, so that a second request can arrive in
      // the middle of the readiness check.
      if (resolve_delay_s > 0) co_await net::sleep_for(resolve_delay_s);
      auto it = names.find(name);
      if (it == names.end()) co_return std::nullopt;
      co_return it->second;
    };
    // Serves managers made after start_pebble; the one from SetUp exists by then and has the file
    // set on its env there.
    if (pebble) e.acme_ca_file = pebble->ca_file();
    return std::make_unique<CertManager>(io.get_executor(), settings, store, ports, dir.str(), e);
  }

  // Pebble on loopback, and the live HTTPS listener serving the built-in pair.
  void start_pebble() {
    pebble = std::make_unique<Pebble>(dir.path() / "pebble", acme_port);
    // The directory is looked up when a certificate is ordered, so a change of the variable still
    // reaches the manager that SetUp made.
    env.set("EXECUTOR_ACME_DIRECTORY", pebble->directory());
    manager->env.acme_ca_file = pebble->ca_file();
    // The root of the issued certificates, against which curl checks what the listener serves.
    // ca_file is something else: it is for the manager's own connection to Pebble.
    write_file(dir.path() / "root.pem", pebble->root_pem());
  }
  void serve_https() {
    // The listener and the manager share this one context. An install changes the certificate
    // inside it, and that is how new connections get the new pair without a restart.
    tls = certs::serving_context(settings, dir.str(), "");
    manager->ssl_context = tls.get();
    https = std::make_unique<net::HttpServer>(io.get_executor(), net::ServerOptions{});
    // The context has to be set before AppServing starts the server, or the listener would not
    // speak TLS.
    https->set_tls(tls);
    serving = std::make_unique<AppServing>(io, *https);
  }
  // Whether the listener's certificate for `name` verifies against `ca`
  // (curl's exit code 0; the answer itself is a 404).
  bool served_by(const fs::path& ca, const std::string& name = "executor.test") {
    // --resolve sends the name to loopback without asking DNS, and curl checks the chain and the
    // name. -f is not given, so the 404 still ends with code 0.
    const std::string port = std::to_string(https->port());
    const std::string cmd = "curl -s -o /dev/null --resolve " + name + ":" + port + ":127.0.0.1 --cacert " +
                            ca.string() + " https://" + name + ":" + port + "/";
    return while_serving(io, [cmd] { return sh(cmd).status; }) == 0;
  }
  certs::Job issue(const std::string& domain = "executor.test", bool agreed = true) {
    // The spaces around the e-mail address are there to be trimmed; the saved setting is checked
    // without them.
    return run(io, manager->issue("domain", domain, " ops@example.com ", agreed, false, "admin"));
  }
  std::vector<Json> audits(const std::string& what) {
    std::vector<Json> out;
    // Ordered by id, so index 0 is the oldest entry. detail is stored as JSON text and parsed here
    // for the checks.
    for (const Row& r : store.sql().q("SELECT who, detail FROM audit WHERE what = ? ORDER BY id", {what}))
      out.push_back(Json{{"who", r["who"]}, {"detail", loads(r["detail"].get<std::string>())}});
    return out;
  }
  fs::path acme() const { return certs::_dir(dir.str()); }
};

TEST_F(Manager, IssuesInstallsLiveAndSwitchesBack) {
  start_pebble();
  serve_https();
  // The control: the built-in certificate does not verify against Pebble's root, so a success
  // further down proves that the listener changed its pair.
  EXPECT_FALSE(served_by(dir.path() / "root.pem"));
  EXPECT_FALSE(manager->recently_switched());

  // Spaces, capitals and the final dot test the cleaning. The address of the job becomes
  // executor.test, while the saved domain keeps the dot, as "executor.test." below.
  const certs::Job job = issue(" Executor.TEST. ");
  ASSERT_EQ(job.state, JobState::done) << job.json().dump();
  const Json record = job.json();
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  // A finished job has neither error nor can_force in its record, and the order of the keys is
  // part of the check.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "at", "address", "current"}));
  EXPECT_EQ(record["address"], "executor.test");
  EXPECT_EQ(record["current"]["names"], Json::array({"executor.test"}));

  // Served at once, without a restart; browsers are told to reconnect for 120 s.
  EXPECT_TRUE(served_by(dir.path() / "root.pem"));
  // 119 seconds after the switch is still within the 120; the next step makes it 121, which is
  // past them.
  mono += 119;
  EXPECT_TRUE(manager->recently_switched());
  mono += 2;
  EXPECT_FALSE(manager->recently_switched());

  const Json https_settings = settings.section("https");
  EXPECT_EQ(https_settings["mode"], "letsencrypt");
  EXPECT_EQ(https_settings["domain"], "executor.test.");
  EXPECT_EQ(https_settings["email"], "ops@example.com");
  EXPECT_EQ(https_settings["agreed"], true);
  auto issued = audits("https_certificate_issued");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0]["who"], "admin");
  const Json detail = issued[0]["detail"];
  EXPECT_EQ(detail["staging"], false);
  EXPECT_EQ(detail["not_after"], record["current"]["not_after"]);
  ASSERT_EQ(notices.size(), 1u);
  // The first 16 characters of the end date reach to the minute, as in 2030-01-02T03:04. Index 10
  // is the T, which the notice shows as a space.
  std::string when = record["current"]["not_after"].get<std::string>().substr(0, 16);
  when[10] = ' ';
  EXPECT_EQ(notices[0], std::make_pair(std::string("info"), "Free HTTPS certificate for executor.test is in use, valid until " +
                                                                when + " UTC. It renews by itself."));
  // After the order nothing of it is left: no token, no open port and no certificate under its
  // temporary name.
  EXPECT_TRUE(manager->tokens.empty());
  EXPECT_FALSE(manager->listening());
  EXPECT_FALSE(fs::exists(acme() / "cert.pem.new"));
  EXPECT_EQ(fs::status(acme() / "key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second manager over the same files picks the issued pair.
  auto again = make_manager();
  EXPECT_EQ(again->status()["source"], "letsencrypt");

  // Renewal once the clock reaches the last third of the lifetime.
  const std::string first_chain = read_file(acme() / "cert.pem");
  run(io, manager->renew_pass());
  EXPECT_EQ(read_file(acme() / "cert.pem"), first_chain) << "renewed too early";
  // Renewal goes by the end date in the file. One hour left is below the twelve hours at which a
  // certificate is due in any case, so the lifetime that Pebble chose does not matter.
  const std::time_t not_after = certs::cert_info((acme() / "cert.pem").string())->not_after_time;
  utc = not_after - 3600;
  run(io, manager->renew_pass());
  EXPECT_NE(read_file(acme() / "cert.pem"), first_chain);
  EXPECT_EQ(audits("https_certificate_issued").size(), 2u);
  // Nobody asked for the renewal, so the audit names the executor where the first entry has admin.
  EXPECT_EQ(audits("https_certificate_issued")[1]["who"], "executor");
  EXPECT_TRUE(served_by(dir.path() / "root.pem"));

  // Back to the built-in pair.
  const Json status = manager->use_builtin("admin");
  EXPECT_EQ(status["source"], "builtin");
  EXPECT_EQ(status["settings"]["mode"], "builtin");
  EXPECT_EQ(status["current"]["self_signed"], true);
  // The same listener is asked again: Pebble's root no longer fits, while the built-in
  // certificate, being self-signed, can stand as its own root.
  EXPECT_FALSE(served_by(dir.path() / "root.pem"));
  EXPECT_TRUE(served_by(dir.path() / "tls" / "cert.pem", "localhost"));
  EXPECT_EQ(audits("https_builtin").size(), 1u);
  EXPECT_TRUE(fs::exists(acme() / "cert.pem")) << "the issued files stay";
}

TEST_F(Manager, OneIssuanceAtATimeFromTheReadinessCheckOn) {
  start_pebble();
  // Holds the first request in its name lookup for 0.3 s, so the second one comes in while the
  // check is still going on.
  resolve_delay_s = 0.3;
  // The manager is passed as an argument and not captured: the lambda is a temporary, gone by the
  // time the coroutine goes on, while the arguments are kept in the coroutine itself.
  auto first = net::spawn(io.get_executor(), [](CertManager& m) -> asio::awaitable<void> {
    co_await m.issue("domain", "executor.test", "", true, false, "admin");
  }(*manager));
  io.restart();
  // 50 ms are enough to reach the lookup and end well inside its 0.3 s, so busy() is seen true
  // before the job has started.
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(manager->busy());
  // Still in the readiness check, the job not yet running: the caller gets the job as it is.
  const certs::Job second = issue();
  EXPECT_EQ(second.state, JobState::idle);
  run(io, first.wait());
  EXPECT_EQ(manager->job.state, JobState::done);
  EXPECT_FALSE(manager->busy());
  EXPECT_EQ(resolves, 1) << "a second check ran";
  EXPECT_EQ(audits("https_certificate_issued").size(), 1u);
}

TEST_F(Manager, RefusedRequestsLeaveAFailedRecordInItsShape) {
  // Without consent the request ends before the readiness check: no address is recorded and no
  // detection has run.
  const certs::Job terms = issue("executor.test", false);
  EXPECT_EQ(terms.json()["error"]["code"], "not_agreed");
  EXPECT_FALSE(terms.json().contains("address"));
  EXPECT_EQ(detects, 0);

  // This one fails in the readiness check, so no order begins. The record names the reason but no
  // address, and the settings stay untouched.
  const certs::Job refused = issue("localhost");
  const Json r = refused.json();
  EXPECT_EQ(r["error"]["code"], "bad_domain");
  EXPECT_EQ(r["can_force"], false);
  EXPECT_FALSE(r.contains("address"));
  EXPECT_EQ(settings.section("https")["domain"], "") << "a refused check saves nothing";

  // A garbage account key fails the job instead of leaving it running.
  fs::create_directories(acme());
  // The readiness check passes and the job starts before the key is read, so this failed record
  // has an address, unlike the two above.
  write_file(acme() / "account.key", "not a key");
  const certs::Job garbage = issue();
  EXPECT_EQ(garbage.state, JobState::failed);
  EXPECT_EQ(garbage.json()["error"]["code"], "other");
  EXPECT_EQ(garbage.json()["address"], "executor.test");
  EXPECT_FALSE(manager->busy());

  // A port setting that is no number: the check raises, nothing stays busy.
  env.set("EXECUTOR_ACME_PORT", "abc");
  // This error goes to the caller and not into the record: the job keeps the failed state of the
  // request before it. busy() has to be cleared on this way out too, or no later request could
  // start.
  EXPECT_THROW(issue(), std::invalid_argument);
  EXPECT_FALSE(manager->busy());
  EXPECT_EQ(manager->job.state, JobState::failed);
}

TEST_F(Manager, AnUnreachableCaFailsTheJobAndWithdrawsEverything) {
  // Nobody listens on a port that was just found free, so the connection is refused at once and
  // the test needs no timeout.
  env.set("EXECUTOR_ACME_DIRECTORY", "http://127.0.0.1:" + std::to_string(free_port()) + "/dir");
  const certs::Job job = issue();
  const Json r = job.json();
  EXPECT_EQ(r["state"], "failed");
  EXPECT_EQ(r["error"]["code"], "no_internet");
  auto failed = audits("https_certificate_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["detail"]["code"], "no_internet");
  // The clean-up has to run after a failure as it does after a success: a token or a listener left
  // behind would keep the port open.
  EXPECT_TRUE(manager->tokens.empty());
  EXPECT_FALSE(manager->listening());
}

TEST_F(Manager, ReadinessChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::string type;
    std::string domain;
    Json identity;  // detected
    std::string override_ip;
    bool force;
    std::string code;  // empty: ok
  };
  const Json echo = {{"public_ip", "93.184.216.34"}, {"local_ip", "192.168.1.20"}, {"public_ip_source", "echo.example.net"}};
  const Json cloud = {{"public_ip", "93.184.216.34"}, {"local_ip", "192.168.1.20"}, {"public_ip_source", "cloud metadata"}};
  names["two.example.com"] = {"198.51.100.10", "198.51.100.9"};
  names["own.example.com"] = {"93.184.216.34"};
  const std::vector<Case> cases = {
      {"scheme", "domain", "https://x.in/", cloud, "", false, "bad_domain"},
      {"slash", "domain", "x.in/a", cloud, "", false, "bad_domain"},
      {"one label", "domain", "localhost", cloud, "", false, "bad_domain"},
      {"address as name", "domain", "1.2.3.4", cloud, "", false, "bad_domain"},
      {"unknown name", "domain", "nowhere.example.com", cloud, "", false, "dns"},
      {"points elsewhere", "domain", "two.example.com", cloud, "", false, "dns_mismatch"},
      {"own name, cleaned", "domain", " Own.Example.COM. ", cloud, "", false, ""},
      {"no public address", "ip", "", Json::object(), "", false, "no_public_ip"},
      {"private override", "ip", "", cloud, "192.168.1.20", false, "private_ip"},
      {"behind a router", "ip", "", echo, "", false, "behind_router"},
      {"behind a router, forced", "ip", "", echo, "", true, ""},
      {"cloud address", "ip", "", cloud, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detected = c.identity;
    machine = Json{{"public_ip", c.override_ip.empty() ? c.identity.value("public_ip", "") : c.override_ip}};
    const certs::Readiness r = run(io, manager->precheck(c.type, c.domain, c.force));
    EXPECT_EQ(r.ok, c.code.empty()) << r.json().dump();
    if (!c.code.empty()) {
      EXPECT_EQ(r.why.code, c.code);
    }
    // Forcing is offered for the router case alone. The forced row passes with an empty code, so
    // there it is not offered again.
    EXPECT_EQ(r.can_force, c.code == "behind_router");
  }
  // Set anew, so that the checks below don't depend on what the last row of the table left behind.
  detected = cloud;
  machine = Json{{"public_ip", "93.184.216.34"}};
  const certs::Readiness mismatch = run(io, manager->precheck("domain", "two.example.com"));
  EXPECT_EQ(mismatch.why.message, "two.example.com points to 198.51.100.10, 198.51.100.9, but this server's address is 93.184.216.34.");
  const certs::Readiness bad = run(io, manager->precheck("domain", "https://x.in/"));
  EXPECT_NE(bad.why.message.find("\u201chttps://x.in/\u201d"), std::string::npos);
  const certs::Readiness own = run(io, manager->precheck("domain", " Own.Example.COM. "));
  // The spaces, the capitals and the final dot are gone from the address that an order would use.
  EXPECT_EQ(own.address, "own.example.com");

  // Detection runs only when no public address is known, and is kept.
  detected = Json::object();
  found = cloud;
  // The row without a public address ran a detection as well, so the count starts over.
  detects = 0;
  EXPECT_TRUE(run(io, manager->precheck("ip")).ok);
  EXPECT_EQ(detects, 1);
  // The result went back through the storing callback, so a later check finds an address.
  EXPECT_EQ(detected, cloud);

  // "true" does not count as server mode, and the check ends there, before any detection.
  env.set("EXECUTOR_TLS", "true");
  detects = 0;
  EXPECT_EQ(run(io, manager->precheck("ip")).why.code, "not_server");
  EXPECT_EQ(detects, 0);
}

TEST_F(Manager, PortProbeAndTheChallengeListener) {
  // Held by another program.
  {
    tcp::acceptor held(io, tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(acme_port)));
    // The probe returns an explanation when the port can't be used and an empty optional when it
    // is free.
    const auto probe = run(io, manager->_probe_port());
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->code, "port_in_use");
  }
  EXPECT_FALSE(run(io, manager->_probe_port()));
  // A listener that cannot open raises to the order, the token kept for the clean-up.
  {
    tcp::acceptor held(io, tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(acme_port)));
    EXPECT_THROW(run(io, manager->_publish("t", "t.k")), std::system_error);
    EXPECT_EQ(manager->tokens.count("t"), 1u);
    EXPECT_FALSE(manager->listening());
    // Takes back a token whose listener never opened, which must work as well, because this is the
    // way out after a failed order.
    run(io, manager->_unpublish("t"));
  }

  // One listener for all tokens, open while any is published.
  run(io, manager->_publish("a", "a.k"));
  run(io, manager->_publish("b", "b.k"));
  EXPECT_TRUE(manager->listening());
  // The probe does not know its own side: the manager's listener makes the port count as in use
  // just like another program's.
  EXPECT_EQ(run(io, manager->_probe_port())->code, "port_in_use");
  EXPECT_EQ(while_serving(io, [&] { return exchange(acme_port, "GET /.well-known/acme-challenge/b HTTP/1.1\r\n\r\n"); }).substr(0, 15),
            "HTTP/1.1 200 OK");
  // Token b still needs the listener, so it stays open; it closes with the last token and not with
  // the first one withdrawn.
  run(io, manager->_unpublish("a"));
  EXPECT_TRUE(manager->listening());
  run(io, manager->_unpublish("b"));
  EXPECT_FALSE(manager->listening());
  // The port itself is free again, so another program could take it; listening() alone would not
  // show that.
  EXPECT_FALSE(run(io, manager->_probe_port()));

  struct PortCase {
    std::optional<std::string> value;
    int port;
  };
  // Unset and empty both mean 80, the port on which a CA makes its HTTP check.
  for (const PortCase& c : std::vector<PortCase>{{std::nullopt, 80}, {"", 80}, {"8080", 8080}}) {
    env.set("EXECUTOR_ACME_PORT", c.value);
    EXPECT_EQ(CertManager::listen_port(), c.port);
  }
  // The whole text has to be a number: "80x" is not read as 80, and a single space is not taken
  // for an empty value.
  for (const char* bad : {"abc", "80x", " "}) {
    env.set("EXECUTOR_ACME_PORT", bad);
    EXPECT_THROW(CertManager::listen_port(), std::invalid_argument) << bad;
  }
}

TEST_F(Manager, AnExpiredPairFallsBackOnceAndFailuresNotifyOnce) {
  // The CA is gone; the issued pair has run out.
  env.set("EXECUTOR_ACME_DIRECTORY", "http://127.0.0.1:" + std::to_string(free_port()) + "/dir");
  fs::create_directories(acme());
  const certs::Key key = certs::new_key();
  // Ran out ten seconds ago, so a renewal is due at once and the pair can't be served any more.
  write_file(acme() / "cert.pem", make_cert(key, -10, "DNS:executor.test"));
  write_file(acme() / "key.pem", certs::key_pem(key));
  settings.update(Json{{"https", {{"mode", "letsencrypt"}, {"address_type", "domain"}, {"domain", "executor.test"}}}});
  // The mode is letsencrypt, but the expired pair is passed over, so the listener starts with the
  // built-in one.
  serve_https();
  EXPECT_TRUE(manager->renew_due());
  // Each pass tries a renewal that fails the same way. The failure and the fallback are each told
  // once, so three passes leave two notices and not six.
  for (int pass = 0; pass < 3; ++pass) run(io, manager->renew_pass());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].second,
            "HTTPS certificate renewal failed: Couldn't reach Let's Encrypt. The current certificate is kept; the "
            "executor tries again every hour.");
  EXPECT_EQ(notices[1].second,
            "The free HTTPS certificate ran out, so the built-in one is in use (browsers will warn again). See "
            "Settings > HTTPS.");
  EXPECT_TRUE(served_by(dir.path() / "tls" / "cert.pem", "localhost"));
  // The fallback changes what is served and not what was chosen, so the renewals go on.
  EXPECT_EQ(settings.section("https")["mode"], "letsencrypt");

  // Builtin mode, or not server mode: passes do nothing.
  settings.update(Json{{"https", {{"mode", "builtin"}}}});
  const double switched = manager->switched_at;
  // The clock is moved so that a switch would show: on a clock that stands still it would store
  // the same number again.
  mono += 10;
  run(io, manager->renew_pass());
  EXPECT_EQ(manager->switched_at, switched);
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(Manager, ARefusedPairNeverReplacesTheFilesInForce) {
  serve_https();
  fs::create_directories(acme());
  const certs::Key key = certs::new_key();
  const std::string cert = make_cert(key, 86400);
  write_file(acme() / "cert.pem", cert);
  write_file(acme() / "key.pem", certs::key_pem(key));
  const double switched = manager->switched_at;
  // As the clock stands still otherwise, only this step makes a change of switched_at visible.
  mono += 50;
  // A key not of the certificate, and certificates that load but do not
  // decode here (a CA's bad date would be chosen at no later start).
  const certs::Key other = certs::new_key();
  // All three are installed with other as their key. The first two belong to it but have a date or
  // a name list that does not decode; the third decodes but was made for a different key.
  for (const std::string& chain : {with_month_13(make_cert(other, 86400), 1), make_cert(other, 86400, "DER:0500"),
                                   make_cert(certs::new_key(), 86400)}) {
    const bool decodes = certs::cert_info_of(chain).has_value();
    EXPECT_THROW(manager->_install(chain, other), std::runtime_error);
    // Both files are compared whole after each refusal: a new key beside the old certificate would
    // be a pair that can't be served.
    EXPECT_EQ(read_file(acme() / "key.pem"), certs::key_pem(key));
    EXPECT_EQ(read_file(acme() / "cert.pem"), cert);
    // A certificate that does not decode is refused before anything is written. For the one with
    // the foreign key this test leaves open whether the temporary file was made first.
    if (!decodes) {
      EXPECT_FALSE(fs::exists(acme() / "cert.pem.new")) << "nothing written";
    }
    EXPECT_EQ(manager->switched_at, switched);
  }
  EXPECT_TRUE(served_by(dir.path() / "tls" / "cert.pem", "localhost")) << "the old pair serves on";
}

TEST_F(Manager, ACancelledRequestIsNoFailureAndLeavesNothingBehind) {
  // A CA that takes the connection and never answers.
  const int silent = free_port();
  // The socket listens but nobody calls accept: the kernel completes the connection, and the
  // client then waits for an answer that doesn't come.
  tcp::acceptor held(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(silent)));
  env.set("EXECUTOR_ACME_DIRECTORY", "http://127.0.0.1:" + std::to_string(silent) + "/dir");
  net::Task task = net::spawn(io.get_executor(), [](CertManager& m) -> asio::awaitable<void> {
    co_await m.issue("domain", "executor.test", "", true, false, "admin");
  }(*manager));
  io.restart();
  // Gives the order up to 100 * 10 ms = 1 s to start. The cancellation has to meet a running job
  // and not the readiness check before it.
  for (int i = 0; i < 100 && manager->job.state != JobState::running; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(manager->job.state, JobState::running);
  task.cancel();
  run(io, task.wait());
  EXPECT_EQ(manager->job.state, JobState::running) << "no failed record for a cancellation";
  EXPECT_TRUE(audits("https_certificate_failed").empty());
  // busy() is what would hold up the next request, so it has to be false although the job still
  // reads as running.
  EXPECT_FALSE(manager->busy());
  EXPECT_TRUE(manager->tokens.empty());
  EXPECT_FALSE(manager->listening());
}

TEST(Resolver, TheRealOneGivesIpv4AddressesOnly) {
  asio::io_context io;
  const auto found = run(io, certs::ManagerEnv::real().resolve_v4("localhost"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<std::string>{"127.0.0.1"});
}

TEST(PortFailure, EveryPlatformsCodesAndTheWordsInUse) {
  using certs::PortFailure;
  // The codes are plain numbers, so a run on one platform also covers those of the others. Either
  // sign is enough for in_use: 10048 with no text at all, or the words "Address In Use", in any
  // mix of capitals, beside the unrelated code 22.
  struct Case {
    int error;
    std::string text;
    PortFailure failure;
  };
  const std::string windows_in_use =
      "bind: Only one usage of each socket address (protocol/network address/port) is normally permitted.";
  for (const Case& c : std::vector<Case>{
           {98, "bind: Address already in use", PortFailure::in_use},
           {48, "bind: Address already in use", PortFailure::in_use},
           {10048, windows_in_use, PortFailure::in_use},
           {10048, "", PortFailure::in_use},
           {22, "bind: Address In Use", PortFailure::in_use},
           {13, "bind: Permission denied", PortFailure::denied},
           {10013, "bind: An attempt was made to access a socket in a way forbidden by its access permissions.",
            PortFailure::denied},
           {EPERM, "bind: Operation not permitted", PortFailure::denied},
           {99, "bind: Cannot assign requested address", PortFailure::other},
           {10049, "bind: The requested address is not valid in its context.", PortFailure::other},
       }) {
    EXPECT_EQ(certs::port_failure(c.error, c.text), c.failure) << c.error << " " << c.text;
  }
}

TEST(RenewDue, LastThirdOfTheLifetimeOrTwelveHours) {
  TempDir dir;
  asio::io_context io;
  Store store{(dir.path() / "executor.db").string()};
  Settings settings{store};
  // Empty callbacks will do here: renew_due works from the certificate file and the time passed to
  // it.
  CertManager m(io.get_executor(), settings, store, certs::ManagerPorts{}, dir.str());
  EXPECT_FALSE(m.renew_due()) << "no certificate";
  const fs::path acme = certs::_dir(dir.str());
  fs::create_directories(acme);
  // make_cert starts an hour back: a lifetime of end_s + 3600.
  struct Case {
    long lifetime_s;
    long left_s;
    bool due;
  };
  const long day = 86400;
  // The longer of the two limits counts. For 90 days a third is 30 days, so 31 left is too early
  // and 29 is due. For one day a third is only 8 hours, so the 12 hours decide: 13 is too early,
  // 11 is due. A certificate past its end is due as well.
  for (const Case& c : std::vector<Case>{{90 * day, 31 * day, false}, {90 * day, 29 * day, true},
                                         {day, 13 * 3600, false}, {day, 11 * 3600, true}, {day, -60, true}}) {
    // The hour that make_cert adds in the past is taken off here, so the lifetime comes out as the
    // table gives it.
    write_file(acme / "cert.pem", make_cert(certs::new_key(), c.lifetime_s - 3600));
    const std::time_t not_after = certs::cert_info((acme / "cert.pem").string())->not_after_time;
    // The time is counted back from the end in the file: with 29 days left, now is not_after minus
    // 29 days.
    EXPECT_EQ(m.renew_due(not_after - c.left_s), c.due) << c.lifetime_s << " " << c.left_s;
  }
}

TEST(FinishInstall, AHalfDoneInstallIsFinishedAndABadPairServesTheBuiltinOne) {
  TempDir dir;
  ScopedEnv env("EXECUTOR_TLS", "1");
  Store store{(dir.path() / "executor.db").string()};
  Settings settings{store};
  settings.update(Json{{"https", {{"mode", "letsencrypt"}}}});
  const fs::path acme = certs::_dir(dir.str());
  fs::create_directories(acme);
  const certs::Key old_key = certs::new_key(), new_key = certs::new_key();
  // The certificate in force still belongs to the old key, so together with the key written next
  // the two files do not match.
  write_file(acme / "cert.pem", make_cert(old_key, 86400));
  // Stopped between the renames: the new key in place, the new certificate not.
  write_file(acme / "key.pem", certs::key_pem(new_key));
  const std::string new_cert = make_cert(new_key, 2 * 86400);
  // The new certificate waits complete under its temporary name, and it fits the key already in
  // place; that is what makes it possible to finish the install.
  write_file(acme / "cert.pem.new", new_cert);
  asio::io_context io;
  // The constructor alone does the finishing: no other call is made before the files are checked.
  CertManager m(io.get_executor(), settings, store, certs::ManagerPorts{}, dir.str());
  EXPECT_EQ(read_file(acme / "cert.pem"), new_cert);
  EXPECT_FALSE(fs::exists(acme / "cert.pem.new"));
  EXPECT_NO_THROW(net::ServerTls(acme / "cert.pem", acme / "key.pem")) << "key and certificate belong together";

  // A pair that does not match at start: the built-in one is served, the
  // log says why, and the status names the pair served.
  write_file(acme / "key.pem", certs::key_pem(old_key));
  std::shared_ptr<net::ServerTls> context;
  // Starts as true, so a false afterwards can only have been written by serving_context.
  bool obtained = true;
  {
    LogCapture log;
    EXPECT_NO_THROW(context = certs::serving_context(settings, dir.str(), "", &obtained));
    EXPECT_EQ(log.messages("WARNING", "executor.certs"),
              std::vector<std::string>{"the Let's Encrypt certificate is not served (its key does not fit its "
                                       "certificate): serving the built-in one"});
  }
  EXPECT_TRUE(context);
  EXPECT_FALSE(obtained);
  EXPECT_TRUE(fs::exists(dir.path() / "tls" / "cert.pem"));
  // Calling an empty std::function throws, so the manager whose status is asked gets callbacks
  // that do next to nothing, unlike m above.
  CertManager serving(io.get_executor(), settings, store,
                      certs::ManagerPorts{[] { return Json::object(); }, [](Json) {}, [] { return Json::object(); },
                                          [](const std::string&, const std::string&) {}},
                      dir.str());
  serving.ssl_context = context.get();
  const Json status = serving.status();
  EXPECT_EQ(status["source"], "builtin");
  EXPECT_EQ(status["current"]["self_signed"], true);
}

// Whatever the files in force hold, a start serves: a Let's Encrypt
// certificate that does not decode gives way to the built-in pair, and a
// built-in pair damaged on disk is made again.
TEST(ServingContext, ACertificateThatDoesNotDecodeNeverStopsTheStart) {
  ScopedEnv env("EXECUTOR_TLS", "1");
  const certs::Key key = certs::new_key();
  // A row fills one of the two texts: either the chosen Let's Encrypt certificate is bad, or the
  // built-in one is bad and nothing else is chosen.
  const struct {
    const char* what;
    std::string letsencrypt;  // the CA's certificate; none when empty
    std::string builtin;      // the built-in certificate's text; as made when empty
  } cases[] = {
      {"CA's names", make_cert(key, 86400, "DER:0500"), ""},
      {"CA's end date", with_month_13(make_cert(key, 86400), 1), ""},
      {"CA's start date", with_month_13(make_cert(key, 86400), 0), ""},
      {"built-in damaged", "", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
      {"built-in cut", "", "garbage"},
      {"built-in date", "", with_month_13(make_cert(key, 86400), 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row, so that a built-in pair made for one row can't be found by the
    // next.
    TempDir dir;
    Store store{(dir.path() / "executor.db").string()};
    Settings settings{store};
    const fs::path builtin = dir.path() / "tls" / "cert.pem";
    if (!c.letsencrypt.empty()) {
      settings.update(Json{{"https", {{"mode", "letsencrypt"}}}});
      const fs::path acme = certs::_dir(dir.str());
      fs::create_directories(acme);
      write_file(acme / "cert.pem", c.letsencrypt);
      // The key fits the certificate, so what remains to be refused is the certificate's own
      // content.
      write_file(acme / "key.pem", certs::key_pem(key));
    }
    if (!c.builtin.empty()) {
      // Makes the directory and a good pair first; both files are then overwritten. The key is
      // replaced as well, so in the "built-in date" row it fits the certificate and only the date
      // is bad.
      certs::ensure_cert(dir.str(), "");
      write_file(builtin, c.builtin);
      write_file(dir.path() / "tls" / "key.pem", certs::key_pem(key));
    }
    bool obtained = true;
    std::shared_ptr<net::ServerTls> context;
    EXPECT_NO_THROW(context = certs::serving_context(settings, dir.str(), "", &obtained));
    EXPECT_TRUE(context);
    // False in every row: the pair served is the built-in one, whether as a fallback or because it
    // was chosen.
    EXPECT_FALSE(obtained);
    asio::io_context io;
    CertManager m(io.get_executor(), settings, store, certs::ManagerPorts{[] { return Json::object(); },
                                                                          [](Json) {}, [] { return Json::object(); },
                                                                          [](const std::string&, const std::string&) {}},
                  dir.str());
    Json status;
    EXPECT_NO_THROW(status = m.status());
    EXPECT_EQ(status["source"], "builtin");
    // An object here means that the certificate in force could be read. In the built-in rows this
    // shows that the damaged file was replaced and not just passed over.
    EXPECT_TRUE(status["current"].is_object()) << status.dump();
  }
}

}  // namespace test_manager
}  // namespace executor::test
