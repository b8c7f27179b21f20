// The server program as the supervisor, the tray and a second copy see it:
// started for real on a free port with its own data folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "executor/api/app.h"
#include "executor/core/json.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/server/entry.h"
#include "executor/server/instance.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/full_disk.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_program {

// Gives every test its own temporary folder and port, and the means to run the real program on
// them. Nothing here creates `data`, so a test that seeds no files also checks that the server can
// make the folder itself.
class ServerProgram : public ::testing::Test {
 protected:
  // Must stay above `data`: members are initialised in the order they are declared, and the path
  // of `data` is built from this folder.
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  // Picked once per test and passed by each start(), so a second copy meets the first on the same
  // port as well as the same folder.
  int port = free_port();

  // Returns as soon as the process is launched, without waiting for it to serve. A test that
  // expects a refusal or a takeover needs that; the others pair it with a wait.
  std::unique_ptr<ServerRun> start(std::vector<std::string> extra = {},
                                   const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> args{"--data", data.string(), "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServerRun>(args, env);
  }
  // A failed wait is reported with EXPECT, since gtest's ASSERT macros cannot be used in a
  // function that returns a value. The test then goes on with a server that may not be answering.
  std::unique_ptr<ServerRun> start_serving() {
    auto run = start();
    EXPECT_TRUE(wait_serving(data, port)) << run->output();
    return run;
  }
  // The token is looked up again on each call, so after a takeover the call carries the token of
  // the copy that published last.
  HttpReply local(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    return call(port, method, path, ui_token(data), body);
  }
  // Opens the database from the test process, beside the server if that is still running. Rows
  // come oldest first, so back() is the latest entry.
  std::vector<Row> audit() {
    Store store((data / "executor.db").string());
    return store.sql().q("SELECT who, what FROM audit ORDER BY id");
  }
};

// Follows one run from its first start to a quit, pinning what other programs rely on: the address
// file, its mode, the lock's contents, the exit code and the audit entry.
TEST_F(ServerProgram, FirstStartPublishesItsAddressOwnerOnlyAndQuitsWithZero) {
  auto run = start_serving();
  const fs::path ui = data / "app" / "ui.json";
  const std::string token = ui_token(data);
  // Compared as text, not as parsed JSON, so the order of the keys and the space after each colon
  // and comma are part of the check.
  EXPECT_EQ(read_file(ui), R"({"port": )" + std::to_string(port) + R"(, "scheme": "http", "token": ")" + token + R"("})");
  EXPECT_EQ(token.size(), 32u);
  // These 64 characters need no escaping in a header or a URL, so a client can send the token just
  // as it read it.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ui.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 leaves reading and writing
  // to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json lock = loads(read_file(data / "app" / "executor.lock"));
  EXPECT_EQ(lock["pid"], run->pid());
  const std::string at = lock["at"];  // "YYYY-MM-DD HH:MM:SS"
  ASSERT_EQ(at.size(), 19u);
  for (size_t i = 0; i < at.size(); ++i) {
    // Builds the expected character for each position, with '#' standing for a digit. In
    // "2026-01-01 09:00:00", positions 4 and 7 are dashes, 10 is the space, 13 and 16 are colons,
    // and the rest must be digits.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '#';
    // The cast matters because isdigit is undefined for a negative char.
    EXPECT_TRUE(want == '#' ? std::isdigit(static_cast<unsigned char>(at[i])) != 0 : at[i] == want) << at;
  }

  // Kept from before the quit, so that the comparison after the exit shows that stopping leaves
  // the file as it was.
  const std::string before = read_file(ui);
  EXPECT_EQ(local("POST", "/local/quit").body, R"({"ok":true})");
  EXPECT_EQ(run->wait_exit(30), 0) << run->output();
  EXPECT_EQ(read_file(ui), before);  // it still names the last run
  auto rows = audit();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["who"], "tray");
  EXPECT_EQ(rows.back()["what"], "quit");
}

// The exit code is how a parent process tells the two endings apart: 75 after a restart, 0 after a
// quit. The audit's last entry must name the restart too.
TEST_F(ServerProgram, RestartEndsWithTheRestartCode) {
  auto run = start_serving();
  EXPECT_EQ(local("POST", "/local/restart").status, 200);
  EXPECT_EQ(run->wait_exit(30), 75) << run->output();
  EXPECT_EQ(audit().back()["what"], "restart");
}

TEST_F(ServerProgram, SecondCopyMakesTheFirstQuitAndTakesOver) {
  auto first = start_serving();
  const std::string first_token = ui_token(data);
  // start() and not start_serving(), because the plain wait could be satisfied by the first copy,
  // which may still be answering. The wait below passes the first token, so it ends only on a
  // newly published one.
  auto second = start();
  EXPECT_EQ(first->wait_exit(40), 0) << first->output();
  ASSERT_TRUE(wait_serving(data, port, first_token, 40)) << second->output();
  EXPECT_NE(second->output().find("another executor is running on this data folder; asking it to stop"),
            std::string::npos);
  EXPECT_NE(first->output().find("Zentrovia Executor stopped: another copy started on this data folder and asked it "
                                 "to quit"),
            std::string::npos)
      << first->output();
  // The lock file must name the new holder; a leftover pid would point at the process that has
  // just ended.
  EXPECT_EQ(loads(read_file(data / "app" / "executor.lock"))["pid"], second->pid());
}

TEST_F(ServerProgram, FirstCopyThatDoesNotStopMakesTheSecondExitBusy) {
  // The first copy is frozen once it serves. SIGSTOP cannot be caught, so the process keeps its
  // lock and its port but can answer no request to quit.
  auto first = start_serving();
  const std::string before = read_file(data / "app" / "ui.json");
  ::kill(first->pid(), SIGSTOP);
  auto second = start();
  // The long limit leaves room for the second copy's own wait for the first before it gives up.
  EXPECT_EQ(second->wait_exit(90), instance::BUSY_CODE) << second->output();
  EXPECT_NE(second->output().find(busy_line(instance::Busy::folder, port, first->pid())), std::string::npos)
      << second->output();
  EXPECT_EQ(read_file(data / "app" / "ui.json"), before);  // still describes the first
  // With no time to wait, the result is empty while the process is still there. This checks for
  // the absence of an exit code, not for the code 0.
  EXPECT_FALSE(first->wait_exit(0));  // left running
}

// SIGKILL gives the process no chance to tidy up, so its lock file and ui.json stay behind. The
// next start must not take such leftovers for a running copy.
TEST_F(ServerProgram, KilledCopyLeavesTheLockFreeAtOnce) {
  auto first = start_serving();
  const std::string first_token = ui_token(data);
  ::kill(first->pid(), SIGKILL);
  // Waits for the killed process to be gone before the next start. Its result is ignored, as a
  // process ended by a signal did not choose an exit code.
  first->wait_exit(10);
  auto second = start();
  // The killed copy's ui.json is still in the folder, so the wait must ask for a token other than
  // the old one.
  ASSERT_TRUE(wait_serving(data, port, first_token)) << second->output();
  EXPECT_EQ(second->output().find("another executor"), std::string::npos) << second->output();
}

// Server mode: EXECUTOR_TLS exactly "1".
class ServerProgramTls : public ServerProgram {
 protected:
  // The public host is set so that the test can look for it among the names in the built-in
  // certificate.
  std::map<std::string, std::optional<std::string>> tls_env{{"EXECUTOR_TLS", "1"},
                                                            {"EXECUTOR_PUBLIC_HOST", "executor.example.com"}};
  // Serves both as the one certificate the client trusts and as the file whose contents are
  // compared across a takeover.
  fs::path builtin = data / "tls" / "cert.pem";

  // Trusting nothing but the built-in certificate: the call succeeds only
  // when that is what the server presents.
  HttpReply tls_call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                     const fs::path& jar = {}) {
    // The request is put together by hand because it needs the HTTPS fields, so the token header
    // that local() leaves to call() is added here.
    HttpCall c{method, path, {"X-Local-Token: " + ui_token(data)}, body, jar};
    c.https = true;
    c.cacert = builtin;
    return request(port, c);
  }
  // Polls every 100 ms until a status call over HTTPS succeeds. The steady clock keeps the limit
  // right even if the system time is changed meanwhile.
  bool wait_tls(const std::string& old_token = "", double seconds = 30) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      const std::string token = ui_token(data);
      // The order of the checks matters: a token must be published and differ from the old one,
      // and the certificate must exist, before a call that uses both is worth making. A failed
      // call just leads to another round.
      if (!token.empty() && token != old_token && fs::exists(builtin) && tls_call("GET", "/local/status").status == 200)
        return true;
    }
    return false;
  }
  // Sets up the first user and returns the cookie's header line. The whole line is in lower case,
  // value included, so it is good for checking attributes but not for sending back as a session.
  std::string set_cookie_of_setup() {
    const HttpReply r = tls_call("POST", "/api/setup", R"({"password": "correct horse battery"})");
    EXPECT_EQ(r.status, 200) << r.body;
    // Header names and cookie attributes do not depend on case, so lowering everything lets one
    // spelling match however the server writes them.
    const std::string headers = to_lower(r.headers);
    const auto at = headers.find("set-cookie: xs=");
    // Cuts from the header's name to the end of its line. Were there no line end, the length would
    // run past the text and substr would stop at its end.
    return at == std::string::npos ? "" : headers.substr(at, headers.find('\n', at) - at);
  }
};

// Checks a server in HTTPS mode from the outside, then a takeover in that mode, where the second
// copy has to reach the first over HTTPS.
TEST_F(ServerProgramTls, ServesTheBuiltinCertificateWithSecureCookiesAndASecondCopyTakesOver) {
  auto first = start({}, tls_env);
  ASSERT_TRUE(wait_tls()) << first->output();
  EXPECT_EQ(loads(read_file(data / "app" / "ui.json"))["scheme"], "https");
  const std::string names = sh("openssl x509 -noout -ext subjectAltName -in '" + builtin.string() + "'").output;
  // One search covers all three names and their order, as openssl prints them on one line:
  // localhost, the configured public host, then the loopback address.
  EXPECT_NE(names.find("DNS:localhost, DNS:executor.example.com, IP Address:127.0.0.1"), std::string::npos) << names;
  struct stat st {};
  ASSERT_EQ(::stat((data / "tls" / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Plain HTTP gets no answer on the HTTPS port.
  EXPECT_NE(local("GET", "/local/status").status, 200);
  const std::string cookie = set_cookie_of_setup();
  EXPECT_NE(cookie.find("; secure"), std::string::npos) << cookie;
  EXPECT_NE(first->output().find("open https://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos)
      << first->output();

  // The second copy asks the first to quit over HTTPS, and serves the same
  // certificate.
  const std::string first_token = ui_token(data), cert = read_file(builtin);
  auto second = start({}, tls_env);
  EXPECT_EQ(first->wait_exit(40), 0) << first->output();
  ASSERT_TRUE(wait_tls(first_token, 40)) << second->output();
  // The pair must outlive a takeover: a client that was told to trust this certificate would
  // otherwise be refused by the next run.
  EXPECT_EQ(read_file(builtin), cert);
  EXPECT_EQ(tls_call("POST", "/local/quit").status, 200);
  EXPECT_EQ(second->wait_exit(30), 0) << second->output();
}

// "true" looks like a yes but is not "1", so the server must stay on HTTP, make no certificate and
// send its cookie without the Secure attribute.
TEST_F(ServerProgramTls, OnlyExactlyOneMeansHttps) {
  auto run = start({}, {{"EXECUTOR_TLS", "true"}});
  ASSERT_TRUE(wait_serving(data, port)) << run->output();
  EXPECT_EQ(loads(read_file(data / "app" / "ui.json"))["scheme"], "http");
  EXPECT_FALSE(fs::exists(builtin));
  HttpCall setup{"POST", "/api/setup", {}, std::string(R"({"password": "correct horse battery"})")};
  const HttpReply r = request(port, setup);
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string headers = to_lower(r.headers);
  EXPECT_NE(headers.find("set-cookie: xs="), std::string::npos) << r.headers;
  // A browser may withhold a Secure cookie from a plain HTTP address, which would make signing in
  // fail. The search covers all the headers, not just the cookie's line.
  EXPECT_EQ(headers.find("secure"), std::string::npos) << r.headers;
  local("POST", "/local/quit");
  EXPECT_EQ(run->wait_exit(30), 0);
}

// A pair in force that does not load or read never stops the start: the
// built-in pair is made again when it is the damaged one, and serves when
// the CA's certificate does not decode (made as openssl makes it).
TEST_F(ServerProgramTls, APairThatDoesNotLoadOrReadNeverStopsTheStart) {
  // `arrange` prepares the data folder before the start, and `says` is text looked for in the
  // program's output.
  const struct {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    const char* says;
  } cases[] = {
      {"a damaged built-in pair",
       [](const fs::path& d) {
         // Creates the data folder as well when it does not exist yet, as in the first round.
         fs::create_directories(d / "tls");
         write_file(d / "tls" / "cert.pem", "garbage");
         write_file(d / "tls" / "key.pem", "garbage");
       },
       "the built-in certificate does not load, making a new one"},
      {"a CA's certificate whose names do not decode",
       [](const fs::path& d) {
         // Makes a certificate that openssl writes without complaint but whose subjectAltName
         // holds raw bytes in place of a list of names, so the failure lies in reading the names.
         const fs::path acme = d / "tls" / "acme";
         fs::create_directories(acme);
         const std::string made = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
                                  "-subj /CN=x -addext subjectAltName=DER:0500 -keyout '" +
                                  (acme / "key.pem").string() + "' -out '" + (acme / "cert.pem").string() + "' 2>&1";
         // ASSERT returns from this lambda only, not from the test, which then goes on to start
         // the server.
         ASSERT_EQ(sh(made).status, 0);
         Store store((d / "executor.db").string());
         // Puts the pair under tls/acme in force. Without this setting the server would have no
         // reason to look at it, and the case would pass without testing anything.
         Settings(store).update(Json{{"https", {{"mode", "letsencrypt"}}}});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the pair of the round before, but executor.db stays. The letsencrypt setting would
    // therefore carry over into any case added after the one that stores it.
    fs::remove_all(data / "tls");
    c.arrange(data);
    auto run = start({}, tls_env);
    // The client trusts the built-in certificate alone, so success means different things: in the
    // first case the garbage was replaced, in the second the built-in pair stepped in for the
    // CA's.
    ASSERT_TRUE(wait_tls()) << run->output();
    EXPECT_NE(run->output().find(c.says), std::string::npos) << run->output();
    EXPECT_EQ(tls_call("POST", "/local/quit").status, 200);
    EXPECT_EQ(run->wait_exit(30), 0) << run->output();
  }
}

// Code 2 goes with a mistake on the command line, code 1 with a bad value found in the environment
// or the stored settings. Each message must name where the bad value came from.
TEST_F(ServerProgram, BadStartValuesEndWithAClearSentence) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string ui_port;  // stored as ui.port when not empty
    int code;
    std::string says;
  };
  // In the last two cases the command line gives a valid port, 0, yet the start is still refused:
  // a bad EXECUTOR_PORT or ui.port is reported even though --port would have overridden it.
  const Case cases[] = {
      {{"--port", "abc"}, {}, "", 2, "--port"},
      {{"--frobnicate"}, {}, "", 2, "frobnicate"},
      {{"--port", "0"}, {{"EXECUTOR_PORT", "abc"}}, "", 1, "EXECUTOR_PORT is not a port number"},
      {{"--port", "0"}, {}, "abc", 1, "ui.port is not a port number"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, hiding the fixture's `data`, so that a bad setting stored for one
    // case cannot reach another.
    TempDir d;
    const fs::path data = d.path() / "data";
    if (!c.ui_port.empty()) {
      fs::create_directories(data);
      // Closed at the end of this block, before the program opens the same file.
      Store store((data / "executor.db").string());
      Settings(store).update(Json{{"ui", {{"port", c.ui_port}}}});
    }
    std::vector<std::string> args{"--data", data.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerRun run(args, c.env);
    EXPECT_EQ(run.wait_exit(30), c.code) << run.output();
    EXPECT_NE(run.output().find(c.says), std::string::npos) << run.output();
    // An address file would send clients to a server that did not start.
    EXPECT_FALSE(fs::exists(data / "app" / "ui.json"));
    // Refused before anything is written: no data folder is left behind.
    if (c.ui_port.empty()) {
      EXPECT_FALSE(fs::exists(data)) << "the refused start made its data folder";
    }
  }
}

// The help says where each default comes from, in words, not the parser's
// own notation of a range.
TEST_F(ServerProgram, HelpNamesTheDefaults) {
  // Run without a data folder or a port: help has to print and end with 0 before anything is
  // served.
  ServerRun run({"--help"}, {});
  EXPECT_EQ(run.wait_exit(30), 0) << run.output();
  const std::string out = run.output();
  // Each text must appear unbroken, so this also pins that the help does not wrap a line in the
  // middle of one of them.
  for (const char* says : {"--data FOLDER", "data directory (default ./data or EXECUTOR_DATA)", "--host ADDRESS",
                           "(default EXECUTOR_BIND, else the setting ui.bind: 127.0.0.1)", "--port PORT",
                           "port to listen on, 0 to 65535 (default EXECUTOR_PORT, else the setting ui.port: 8770)"})
    EXPECT_NE(out.find(says), std::string::npos) << says << "\n" << out;
  for (const char* never : {"INT:INT", "[0 - 65535]", "TEXT"}) EXPECT_EQ(out.find(never), std::string::npos) << never;
}

// Both rounds share one data folder and neither sets up a user, so the first-visit wording must
// appear each time. The third start follows the creation of a user and must show the other
// wording.
TEST_F(ServerProgram, SignalsStopItInOrderWithZeroAndSayWhy) {
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct Case {
    int sig;
    std::string why;
  };
  for (const Case& c : {Case{SIGTERM, "asked to stop (SIGTERM)"}, Case{SIGINT, "interrupted (SIGINT, Ctrl-C)"}}) {
    SCOPED_TRACE(c.why);
    auto run = start_serving();
    // Looked for once, without waiting: the line has to be out by the time the server answers
    // requests.
    EXPECT_NE(run->output().find("Zentrovia Executor is serving: open " + address +
                                 " in a browser; the first visit sets up the first user, with a name and a password"),
              std::string::npos)
        << run->output();
    ::kill(run->pid(), c.sig);
    EXPECT_EQ(run->wait_exit(30), 0) << run->output();
    EXPECT_NE(run->output().find("Zentrovia Executor stopped: " + c.why), std::string::npos) << run->output();
    // The store was closed: its log was copied into the file and removed.
    EXPECT_FALSE(fs::exists(data / "executor.db-wal"));
  }
  // Once a user exists, the line says to sign in.
  {
    // The block closes the store before the server starts. The entry has no password, which is
    // enough here: nobody signs in, and the existence of a user alone picks the wording.
    Store store((data / "executor.db").string());
    store.kv().put("ui_users", Json{{"admin", {{"role", "admin"}}}});
  }
  auto run = start_serving();
  EXPECT_NE(run->output().find("Zentrovia Executor is serving: open " + address + " in a browser and sign in"),
            std::string::npos)
      << run->output();
  // Needs no signed-in user; the local token is enough.
  local("POST", "/local/quit");
  EXPECT_EQ(run->wait_exit(30), 0);
  EXPECT_NE(run->output().find("Zentrovia Executor stopped: quit from the local control API (tray)"), std::string::npos)
      << run->output();
}

// The program run in this process, on a disk that fails under it once it
// serves (reads that fail, or that give zeros as a lost volume may): the
// log, the first state answer after it and the stop say so in words, and
// SIGTERM still stops it in order with 0, since nothing it had told was
// lost.
TEST(ServerOnAFailingDisk, SaysSoInWordsAndStopsInOrderWithZero) {
  // Each way of failing gets a complete run of its own, with a new folder, port, log and server
  // thread.
  for (const FullDisk::Reads reads : {FullDisk::Reads::Fail, FullDisk::Reads::Zeros}) {
    SCOPED_TRACE(reads == FullDisk::Reads::Fail ? "reads fail" : "reads give zeros");
    // The server runs inside the test process and so reads this process's environment, where
    // EXECUTOR_DATA would otherwise be a second source for the data folder.
    ScopedEnv env("EXECUTOR_DATA", std::nullopt);
    FullDisk disk;
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const int port = free_port();
    LogCapture log;
    // A value the server is not expected to return, so that a thread that did not finish normally
    // cannot pass for a stop with 0. It is read only after join(), which makes the write visible
    // here.
    int code = -1;
    std::thread serving([&] {
      code = server_main("zentrovia-executor-server", {"--data", data.string(), "--port", std::to_string(port)},
                         create_app);
    });
    // Stops the server when a failed ASSERT leaves the loop body early, since destroying a thread
    // that is still joinable ends the whole test program. Declared last, it is destroyed first,
    // while the log, the folder and the disk the server uses still exist.
    struct Join {
      std::thread& t;
      ~Join() {
        // False after the normal join further down. The guard then sends nothing, which matters
        // because the signal goes to the test process itself and no server would be left to handle
        // it.
        if (t.joinable()) {
          ::kill(::getpid(), SIGTERM);
          t.join();
        }
      }
    } join{serving};
    ASSERT_TRUE(wait_serving(data, port)) << log.text();
    // The jar carries the session from the setup to the state requests that follow.
    const fs::path jar = tmp.path() / "admin.jar";
    ASSERT_EQ(request(port, HttpCall{"POST", "/api/setup", {}, R"({"password": "correct horse"})", jar}).status, 200);
    auto state = [&] { return request(port, HttpCall{"GET", "/api/state", {}, std::nullopt, jar}); };
    // Answered once whole, so that the next answer could be kept as it is.
    ASSERT_EQ(loads(state().body)["disk_warning"], nullptr);

    disk.break_reads(reads);
    const HttpReply after = state();
    // The failing disk must not turn the answer into an error: the page still loads and carries
    // the warning as one of its fields.
    ASSERT_EQ(after.status, 200) << after.body;
    // The warning names the folder by its absolute path, while the log lines checked further down
    // name the database file.
    const std::string folder = fs::absolute(data).string();
    EXPECT_EQ(loads(after.body)["disk_warning"], "The executor's disk fails to read or write: new alerts and changes "
                                                 "are refused. Check the disk of " + folder + ".");
    ::kill(::getpid(), SIGTERM);
    serving.join();
    EXPECT_EQ(code, 0) << log.text();
    const std::string db = (data / "executor.db").string();
    const std::string text = log.text();
    EXPECT_NE(text.find("the disk of " + db + " fails to read or write"), std::string::npos) << text;
    EXPECT_NE(text.find("Zentrovia Executor stopped: asked to stop (SIGTERM); the disk of " + db +
                        " fails to read or write"),
              std::string::npos)
        << text;
    // Wordings that would blame the wrong thing: SQLite calls a damaged database "malformed", and
    // reads that return zeros can look just like damage. The stop must also not be reported as a
    // crash.
    for (const char* never : {"pages read back", "malformed", "stopped on an error"})
      EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
  }
}

// A peer on loopback that takes connections and never says a word.
class SilentPeer {
 public:
  // The address is zeroed, so the port asked for is 0 and the system picks a free one; getsockname
  // then tells which. Listening on loopback keeps the peer out of reach of other machines.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls run from left to right and stop at the first failure, so each can rely on the one
    // before. Any failure throws, so a test does not go on without its peer.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no silent peer");
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    // Held connections end only here, so a client stays without an answer for as long as the peer
    // lives.
    for (int c : taken_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Whether a connection came within `seconds`; it is held open, unanswered.
  bool taken_within(double seconds) {
    pollfd p{fd_, POLLIN, 0};
    // A listening socket becomes readable when a connection is waiting, so the accept that follows
    // has one to take. A timeout gives 0 and an error gives -1, and both count as no connection;
    // 20 seconds become 20000 ms.
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return false;
    const int c = ::accept(fd_, nullptr, nullptr);
    // Kept open on purpose: closing it would end the caller's request at once and there would be
    // no hang to test.
    if (c >= 0) taken_.push_back(c);
    return c >= 0;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> taken_;
};

// The update check is caught in the middle of waiting for a reply, and the stop must cut it short
// instead of sitting out the wait.
TEST_F(ServerProgram, AStopGivesUpAnUpdateCheckHangingOnASilentPeer) {
  SilentPeer peer;
  const std::string manifest = "http://127.0.0.1:" + std::to_string(peer.port()) + "/executor/stable/manifest.json";
  auto run = start({}, {{"EXECUTOR_RELEASE_URL", manifest}});
  ASSERT_TRUE(wait_serving(data, port)) << run->output();
  const fs::path jar = tmp.path() / "admin.jar";
  ASSERT_EQ(request(port, HttpCall{"POST", "/api/setup", {}, R"({"password": "correct horse"})", jar}).status, 200);
  HttpReply checked;
  // On a thread of its own, as the answer cannot come while the server is waiting for the silent
  // peer.
  std::thread check([&] { checked = request(port, HttpCall{"POST", "/api/updates/check", {}, "{}", jar}); });
  // Once the peer has the connection, the check is known to be under way, so the signal arrives
  // during the wait and not before it.
  ASSERT_TRUE(peer.taken_within(20)) << run->output();
  const auto asked = std::chrono::steady_clock::now();
  ::kill(run->pid(), SIGTERM);
  // Far more time than the 5 seconds allowed below, so a slow stop is reported by its duration and
  // not as a missing exit code.
  const std::optional<int> code = run->wait_exit(60);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  // Can finish now: the server process has gone, and its connection to the waiting request with
  // it.
  check.join();
  EXPECT_EQ(code, 0) << run->output();
  EXPECT_LT(took, 5) << run->output();
  EXPECT_NE(run->output().find("Zentrovia Executor stopped: asked to stop (SIGTERM)"), std::string::npos)
      << run->output();
}

// The folders and files the server makes are the owner's alone, whatever
// the umask, and a lock file an earlier build left readable is narrowed; a
// data folder that exists keeps its mode, as it may be the user's own.
TEST_F(ServerProgram, DataFilesAreTheOwnersAlone) {
  // An earlier lock file needs a folder to lie in, so the case that sets `earlier_lock` sets
  // `existing` too.
  struct Case {
    const char* what;
    bool existing, earlier_lock;
  };
  for (const Case& c : {Case{"a data folder the server makes", false, false}, Case{"an existing data folder", true, false},
                        Case{"an earlier build's lock file", true, true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    // Every round gets a new parent folder: made/data, mine/data, then earlier/data. In the first,
    // neither level exists, so the server has to create both and both must come out as 0700.
    data = tmp.path() / (c.earlier_lock ? "earlier" : c.existing ? "mine" : "made") / "data";
    if (c.existing) {
      fs::create_directories(data);
      // Adds up to 0755: all for the owner, reading and entering for the group and for others.
      // That differs from the 0700 the server gives its own folders, so a changed mode would show.
      fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    }
    if (c.earlier_lock) {
      fs::create_directory(data / "app");
      fs::permissions(data / "app", fs::perms::owner_all);
      // Pid 1 belongs to a process that exists on a running system, yet the start must succeed:
      // the number in the file alone does not mean that the folder is taken.
      write_file(data / "app" / "executor.lock", "{\"pid\": 1, \"at\": \"2026-01-01 09:00:00\"}");
      ::chmod((data / "app" / "executor.lock").c_str(), 0644);
    }
    auto run = start_serving();
    // Uses EXPECT because it returns a value. If stat fails, the zeroed struct gives mode 0, which
    // matches none of the expected modes.
    auto mode = [](const fs::path& p) {
      struct stat st {};
      EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
      return st.st_mode & 0777;
    };
    // Checked while the server runs, because the -wal and -shm files exist only as long as the
    // database is open.
    for (const char* name : {"executor.db", "executor.db-wal", "executor.db-shm", "app/executor.lock"})
      EXPECT_EQ(mode(data / name), 0600u) << name;
    EXPECT_EQ(mode(data), c.existing ? 0755u : 0700u);
    // The parent of an existing folder was made by the test, so its mode says nothing about the
    // server.
    if (!c.existing) {
      EXPECT_EQ(mode(data.parent_path()), 0700u);
    }
    EXPECT_EQ(mode(data / "app"), 0700u);
    local("POST", "/local/quit");
    EXPECT_EQ(run->wait_exit(30), 0);
  }
}

TEST_F(ServerProgram, StatusCountsStrategiesOnAndTheNewestAlert) {
  {
    // All rows are written and the store closed before the start, so the server finds them as data
    // from an earlier run.
    fs::create_directories(data);
    Store store((data / "executor.db").string());
    // `added` is JSON so that it can also be null. Both 1 and null count as added, while 0 and 2
    // do not.
    auto add = [&](const std::string& id, int enabled, const Json& added) {
      store.sql().x("INSERT OR REPLACE INTO strategies (id, name, enabled, added, created_at) VALUES (?, ?, ?, ?, ?)",
                    {id, id, enabled, added, "2026-03-01T10:00:00+05:30"});
    };
    add("on", 1, 1);
    add("before_added", 1, nullptr);  // from before the column: counts as added
    add("waiting", 1, 0);
    add("offered", 1, 2);
    add("off", 0, 1);
    add("manual", 1, 1);  // manual orders are never counted
    auto alert = [&](const std::string& id, const std::string& sid, const std::string& at) {
      store.sql().x("INSERT INTO alerts (id, strategy, received_at, kind, result) VALUES (?, ?, ?, 'entry', 'traded')",
                    {id, sid, at});
    };
    // The newest alert, a2, is neither the first nor the last inserted, so order of insertion
    // cannot give the right answer. Its strategy is not counted as on, which must not hide the
    // alert.
    alert("a1", "on", "2026-03-02T11:00:00+05:30");
    alert("a2", "waiting", "2026-03-02T12:30:00.250000+05:30");
    alert("a3", "on", "2026-03-02T09:00:00+05:30");
    store.kv().put("kill_all", true);
  }
  auto run = start_serving();
  Json status = loads(local("GET", "/local/status").body);
  // These are "on" and "before_added". Of the rest, two are not added, one is switched off and one
  // is the manual entry.
  EXPECT_EQ(status["strategies_on"], 2);
  EXPECT_EQ(status["last_alert"], "2026-03-02T12:30:00.250000+05:30");
  EXPECT_EQ(status["kill_all"], true);
  const Json& signal = status["signal"];
  ASSERT_TRUE(signal.is_object()) << status;
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this pins the order in which the fields are sent,
  // not just which ones there are.
  for (auto& [k, v] : signal.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "state", "error"}));
  EXPECT_EQ(signal["enabled"], false);  // no signal service set up
  local("POST", "/local/quit");
  EXPECT_EQ(run->wait_exit(30), 0);
}

TEST_F(ServerProgram, StatusCountsEnabledAccountsAndNamesTheFirstFiveThatNeedALogin) {
  {
    fs::create_directories(data);
    Store store((data / "executor.db").string());
    // Supplies the last digit of the seconds, so k1 gets :00, k2 :01, k4 :02 and so on up to k9
    // with :07. Drafts do not advance it. An eleventh account would give three digits and a broken
    // time.
    int n = 0;
    auto add = [&](const std::string& ref, const std::string& label, int enabled, int draft) {
      // In creation order; a draft made just now, so start-up does not drop it as stale.
      std::string created = draft ? iso() : "2020-01-01T00:00:0" + std::to_string(n++) + ".000+05:30";
      store.sql().x(
          "INSERT INTO accounts (account_ref, broker, label, enabled, draft, created_at) VALUES (?, ?, ?, ?, ?, ?)",
          {ref, "kite", label, enabled, draft, created});
    };
    add("k1", "One", 1, 0);
    add("k2", "", 1, 0);  // named by its reference
    add("k3", "Draft", 1, 1);
    add("k4", "Off", 0, 0);
    for (int i = 5; i <= 9; ++i) add("k" + std::to_string(i), "L" + std::to_string(i), 1, 0);
  }
  auto run = start_serving();
  // Enabled and not drafts are k1, k2 and k5 to k9, seven in all, and the paper account makes
  // eight. The list of names stops after five, so L8 and L9 are counted but not named.
  Json status = loads(local("GET", "/local/status").body);
  // Seven enabled broker accounts logged out, plus the paper account.
  EXPECT_EQ(status["accounts"], (Json{{"ready", 1}, {"total", 8}, {"need_login", {"One", "k2", "L5", "L6", "L7"}}}));
  Json rows = loads(local("GET", "/local/accounts").body);
  std::vector<std::string> refs;
  for (const Json& r : rows) refs.push_back(r["account_ref"]);
  // The seven enabled accounts, the switched-off k4 and the paper account. Unlike the total in the
  // status, this list keeps disabled accounts and marks them.
  EXPECT_EQ(refs.size(), 9u);  // all but the draft
  EXPECT_EQ(std::count(refs.begin(), refs.end(), "k3"), 0);
  for (const Json& r : rows) {
    if (r["account_ref"] == "k4") {
      EXPECT_EQ(r["enabled"], false);
    }
  }
  local("POST", "/local/quit");
  EXPECT_EQ(run->wait_exit(30), 0);
}

// Starts a serving program before each test and asks it to quit afterwards, so the tests hold only
// requests and checks. Several also open the database beside the running server, to see what it
// stored.
class LocalApi : public ServerProgram {
 protected:
  void SetUp() override { run = start_serving(); }
  // Runs after a failed ASSERT too, so the server is asked to quit in that case as well.
  void TearDown() override {
    local("POST", "/local/quit");
    run->wait_exit(30);
  }
  // Reads the setting from the file and not from the server's answer. "(absent)" keeps a key that
  // was not written apart from one stored as null.
  Json setting(const std::string& section, const std::string& key) {
    Store store((data / "executor.db").string());
    Json s = Settings(store).section(section);
    return s.contains(key) ? s[key] : Json("(absent)");
  }
  std::unique_ptr<ServerRun> run;
};

TEST_F(LocalApi, AdmitsOnlyLoopbackClientsWithTheToken) {
  const std::string token = ui_token(data);
  // A token in the wrong case must fail, and so must the right token with a letter added: the
  // comparison is exact and not by prefix.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string token, from;
    int status;
  };
  const Case cases[] = {
      {token, "", 200},
      {token, "127.0.0.2", 403},  // loopback network, but not a loopback client address
      {"", "", 403},
      {upper, "", 403},
      {token + "x", "", 403},
  };
  for (const Case& c : cases) {
    HttpReply r = call(port, "GET", "/local/status", c.token, std::nullopt, c.from);
    EXPECT_EQ(r.status, c.status) << c.token << " from " << c.from;
    // Every refusal has the same body, so a caller does not learn whether its address or its token
    // was at fault.
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"detail":"not allowed"})");
    }
  }
}

TEST_F(LocalApi, StatusShowsTheCloudExecutorOnlyOnceItIsReady) {
  EXPECT_EQ(loads(local("GET", "/local/status").body)["cloud"], false);
  for (const auto& [stored, shown] : {std::pair{"creating", false}, {"ready", true}, {"failed", false}}) {
    // The temporary store closes at the end of the statement. The server is already running, so
    // the change shows only if the status looks at the stored value anew on each request.
    Store((data / "executor.db").string()).kv().put("cloud", Json{{"status", stored}, {"ip", "13.200.1.2"}});
    EXPECT_EQ(loads(local("GET", "/local/status").body)["cloud"], shown) << stored;
  }
}

TEST_F(LocalApi, StatusAndAccountsCarryTheirFieldsInOrder) {
  Json status = loads(local("GET", "/local/status").body);
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "signal", "pair", "accounts", "strategies_on",
                                            "last_alert", "kill_all", "cloud"}));
  // From here on, the values of a fresh data folder: no pair, no strategies, no alerts, and the
  // paper account as the only one.
  EXPECT_EQ(status["app"], "Zentrovia Executor");
  EXPECT_EQ(status["pair"], (Json{{"paired", false}, {"active", true}, {"role", "single"}}));
  // The paper account counts as ready and never needs a login.
  EXPECT_EQ(status["accounts"], (Json{{"ready", 1}, {"total", 1}, {"need_login", Json::array()}}));
  EXPECT_EQ(status["strategies_on"], 0);
  EXPECT_TRUE(status["last_alert"].is_null());
  EXPECT_EQ(status["kill_all"], false);

  Json rows = loads(local("GET", "/local/accounts").body);
  ASSERT_EQ(rows.size(), 1u);
  keys.clear();
  for (auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_ref", "broker", "label", "client_code", "enabled", "logged_in",
                                            "available", "used", "funds_at", "funds_error", "feed", "feed_reason"}));
  EXPECT_EQ(rows[0]["broker"], "paper");
  // None until the order sync's first funds read of the paper account, which may come first.
  EXPECT_TRUE(rows[0]["available"].is_null() || rows[0]["available"] == "1000000") << rows[0];
  EXPECT_EQ(rows[0]["funds_error"], "");
  EXPECT_EQ(rows[0]["feed_reason"], "");
}

TEST_F(LocalApi, StreamTestStoresOnlyATimeWithAZone) {
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string answer;
    Json stored;  // "(same)": unchanged from the case before
  };
  // Only the form of the time is checked: 2020 lies in the past and is still accepted. "Z" counts
  // as a zone, and the text is stored as it was sent. An object without the key clears the setting
  // to null.
  const Case cases[] = {
      {R"({"until": "2030-01-02T10:00:00+05:30"})", 200, R"({"until":"2030-01-02T10:00:00+05:30"})",
       "2030-01-02T10:00:00+05:30"},
      {R"({"until": "2030-01-02T10:00:00"})", 400, R"({"detail":"until needs an ISO time with a time zone"})",
       "(same)"},
      {R"({"until": "soon"})", 400, R"({"detail":"until needs an ISO time with a time zone"})", "(same)"},
      {R"({"until": 5})", 400, R"({"detail":"until needs an ISO time with a time zone"})", "(same)"},
      {std::nullopt, 400, R"({"detail":"The request body must be a JSON object"})", "(same)"},
      {"[1]", 400, R"({"detail":"The request body must be a JSON object"})", "(same)"},
      {"{", 400, R"({"detail":"The request body must be a JSON object"})", "(same)"},
      {R"({"until": "2020-01-01T00:00:00Z"})", 200, R"({"until":"2020-01-01T00:00:00Z"})", "2020-01-01T00:00:00Z"},
      {"{}", 200, R"({"until":null})", nullptr},
  };
  // The value the setting should hold at this point. A refused case leaves it alone: after "soon"
  // the file must still have the 2030 time from the first case.
  Json last = "(absent)";
  for (const Case& c : cases) {
    HttpReply r = local("POST", "/local/stream_test", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.value_or("(none)");
    EXPECT_EQ(r.body, c.answer);
    if (c.stored != "(same)") last = c.stored;
    EXPECT_EQ(setting("timing", "stream_test_until"), last) << c.body.value_or("(none)");
  }
}

// A request without "send" reports the current choice and changes nothing. One with it turns
// sending on or off and is recorded in the audit.
TEST_F(LocalApi, ProfileRefreshSwitchesSendingOnlyWhenAsked) {
  EXPECT_EQ(local("POST", "/local/profiles/refresh", "{}").body, R"({"_send":false})");
  EXPECT_EQ(setting("timing", "send_profiles"), "(absent)");
  EXPECT_EQ(local("POST", "/local/profiles/refresh", R"({"send": 1})").body, R"({"_send":true})");
  EXPECT_EQ(local("POST", "/local/profiles/refresh").body, R"({"_send":true})");  // empty body counts as {}
  EXPECT_EQ(local("POST", "/local/profiles/refresh", R"({"send": 0})").body, R"({"_send":false})");
  auto rows = audit();
  int switches = 0;
  // Adds 1 for each matching row. The four requests leave two entries, for switching on and for
  // switching off; the two without "send" leave none.
  for (const Row& r : rows) switches += r["what"] == "send_profiles";
  EXPECT_EQ(switches, 2);
}

TEST_F(LocalApi, RefusesBodiesOverTheLimit) {
  // 70 * 1024 is 71,680 filler characters in well-formed JSON. As a time it would be refused with
  // 400, so the 413 shows that the size is judged before the content.
  std::string big = R"({"until": ")" + std::string(70 * 1024, 'x') + R"("})";
  HttpReply r = local("POST", "/local/stream_test", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(setting("timing", "stream_test_until"), "(absent)");
}

}  // namespace
}  // namespace executor::test
