// The certificate routes of a server-mode executor, over HTTPS on loopback:
// the status, the checks, a request issued by Pebble and served at once with
// the guard's reconnects, who may change the certificate, and bad bodies.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>

#include "executor/api/app.h"
#include "executor/certs/manager.h"
#include "executor/core/json.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "tests/support/app_serving.h"
#include "tests/support/pebble.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_https_api {

namespace asio = boost::asio;

const std::string PW = "correct horse";

// Member order carries the setup and the teardown. C++ builds members from top to bottom, so env
// has set its variables before Core and the TLS context are created, and dir exists before both of
// them use it. Destruction runs in reverse, so dir outlives the objects that keep files in it. A
// new member has to be placed with this in mind.
class HttpsApi : public ::testing::Test {
 protected:
  // The variables are set in the constructor because SetUp would come too late: Core is already
  // built by then. EXECUTOR_ACME_PORT is left to SetUp, as acme_port is initialised after env.
  struct Env : ScopedEnv {
    Env() {
      set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set("EXECUTOR_TLS", "1");
      set("EXECUTOR_ACME_DIRECTORY", std::nullopt).set("EXECUTOR_PUBLIC_HOST", std::nullopt);
    }
  } env;
  TempDir dir;
  asio::io_context io;
  // Both sides use this number: SetUp exports it as EXECUTOR_ACME_PORT and the issuing test hands
  // it to Pebble. If they differed, the two would not meet.
  int acme_port = free_port();
  Core core{io.get_executor(), dir.str()};
  // The server shares this context through set_tls, and the certificate manager gets a plain
  // pointer to the same object. That is how a changed certificate reaches new handshakes without
  // restarting the server.
  std::shared_ptr<net::ServerTls> tls = certs::serving_context(core.settings(), dir.str(), "");
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  // Optional so that serving starts after SetUp has installed the routes and the TLS context.
  // TearDown resets it while io and server still exist.
  std::optional<AppServing> app;
  // The manager's clock in seconds, read through m.env.monotonic. It stands still until a test
  // adds to it, so a timed effect can be ended without waiting.
  double mono = 100;
  std::unique_ptr<Pebble> pebble;

  // The manager's clock, resolver and address detection are replaced before the first request, so
  // results do not hang on real DNS or on the machine's network. The setup call comes last because
  // it already travels over the running server.
  void SetUp() override {
    env.set("EXECUTOR_ACME_PORT", std::to_string(acme_port));
    certs::CertManager& m = core.certs();
    m.env.monotonic = [this] { return mono; };
    // Just executor.test resolves, to loopback; another name gives nullopt, which is no answer
    // rather than an empty list. The name is taken by value so that the coroutine frame owns it.
    m.env.resolve_v4 = [](std::string name) -> asio::awaitable<std::optional<std::vector<std::string>>> {
      if (name == "executor.test") co_return std::vector<std::string>{"127.0.0.1"};
      co_return std::nullopt;
    };
    // The empty public_ip is what makes a request without a domain end in no_public_ip below.
    m.env.detect = [](bool) -> asio::awaitable<Json> {
      co_return Json{{"public_ip", ""}, {"local_ip", "10.0.0.5"}, {"public_ip_source", ""}};
    };
    create_app(core, server);
    server.set_tls(tls);
    m.ssl_context = tls.get();
    core.bind_host = "127.0.0.1";
    app.emplace(io, server);
    ASSERT_EQ(as("admin", "POST", "/api/setup", Json{{"password", PW}}).status, 200);
  }
  void TearDown() override { app.reset(); }

  // Each caller has a cookie jar named after them, so admin and bob keep separate sessions. An
  // empty name passes an empty jar path, and the call goes out without a session.
  HttpReply as(const std::string& who, const std::string& method, const std::string& path,
               const std::optional<std::string>& body = std::nullopt) {
    HttpCall c{method, path, {}, body, who.empty() ? fs::path() : dir.path() / (who + ".jar")};
    c.https = true;  // any certificate: the served one is checked by name below
    return app->send(c);
  }
  HttpReply as(const std::string& who, const std::string& method, const std::string& path, const Json& body) {
    // The explicit optional picks the raw-text overload. A plain std::string converts to Json as
    // well as to the optional, which would leave the call ambiguous.
    return as(who, method, path, std::optional<std::string>(body.dump()));
  }
  Json get(const std::string& path) {
    HttpReply r = as("admin", "GET", path);
    // EXPECT, because the ASSERT macros return void and do not compile in a function that returns
    // a value.
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return loads(r.body);
  }
  // Bob logs in after the admin has created him, so that bob.jar holds his session for later
  // calls. A failing ASSERT leaves this helper but not the test that called it.
  void add_member() {
    ASSERT_EQ(as("admin", "POST", "/api/users", Json{{"username", "bob"}, {"password", "bob password 1"}}).status, 200);
    ASSERT_EQ(as("bob", "POST", "/api/login", Json{{"username", "bob"}, {"password", "bob password 1"}}).status, 200);
  }
  // Whether the certificate served for `name` verifies against `ca`, found
  // by SNI (the guard refuses the foreign Host; the handshake is what counts).
  bool served_by(const fs::path& ca, const std::string& name) {
    const std::string port = std::to_string(server.port());
    // With --resolve curl sends the name as SNI without a DNS lookup. There is no -f, so an HTTP
    // error status still exits with 0, and a certificate that fails to verify does not.
    const std::string cmd = "curl -s -o /dev/null --resolve " + name + ":" + port + ":127.0.0.1 --cacert " +
                            ca.string() + " https://" + name + ":" + port + "/api/auth";
    // curl blocks, so it runs on the blocking pool while this thread drives io. Called here
    // directly, it would wait for a server that makes no progress.
    return run(io, net::Blocking::shared().run([cmd] { return sh(cmd).status; })) == 0;
  }
  // The first letter is left out so that both Connection and connection match.
  static bool closes(const HttpReply& r) { return r.headers.find("onnection: close") != std::string::npos; }
  // Only a certificate browsers trust may tell them to come back over HTTPS only.
  static bool strict(const HttpReply& r) {
    return r.headers.find("trict-Transport-Security: max-age=86400") != std::string::npos;
  }
};

TEST_F(HttpsApi, StatusChecksAndWhoMayChangeTheCertificate) {
  const Json status = get("/api/https");
  EXPECT_EQ(status["server_mode"], true);
  EXPECT_EQ(status["source"], "builtin");
  EXPECT_EQ(status["current"]["self_signed"], true);
  // The whole object is compared, so an idle job must carry no field besides its state.
  EXPECT_EQ(status["job"], (Json{{"state", "idle"}}));
  EXPECT_EQ(get("/api/state")["server_mode"], true);

  // An empty object checks the public address, of which there is none.
  const HttpReply check = as("admin", "POST", "/api/https/check", Json::object());
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(loads(check.body)["code"], "no_public_ip");

  struct Bad {
    const char* path;
    std::string body;
    std::string detail;
  };
  // The first three rows are refused as bodies, the others for one field of the wrong type. A null
  // address_type counts as a wrong type, not as a missing field.
  for (const Bad& b : std::vector<Bad>{
           {"/api/https/check", "[]", "The request body must be a JSON object"},
           {"/api/https/issue", "not json", "The request body must be a JSON object"},
           {"/api/https/issue", "", "The request body must be a JSON object"},
           {"/api/https/check", R"({"domain": 5, "address_type": "domain"})", "Send domain as text"},
           {"/api/https/issue", R"({"email": ["a"], "agreed": true})", "Send email as text"},
           {"/api/https/issue", R"({"address_type": null, "agreed": true})", "Send address_type as text"},
       }) {
    SCOPED_TRACE(std::string(b.path) + " " + b.body);
    const HttpReply r = as("admin", "POST", b.path, std::optional<std::string>(b.body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(loads(r.body)["detail"], b.detail);
  }
  // The malformed issue requests above must not have started a job.
  EXPECT_EQ(core.certs().job.state, certs::JobState::idle);

  // Truthiness of the terms: the text "false" counts as agreed.
  struct Agreed {
    Json value;
    std::string code;
  };
  // The first six values are falsy and stop at the terms. The text "false" is not empty, so it
  // passes them and fails at the next step, the absent public address. These refusals come with
  // status 200 and an error code, unlike the 400 for malformed bodies.
  for (const Agreed& a : std::vector<Agreed>{{false, "not_agreed"}, {nullptr, "not_agreed"}, {0, "not_agreed"},
                                             {"", "not_agreed"}, {Json::array(), "not_agreed"},
                                             {Json::object(), "not_agreed"}, {"false", "no_public_ip"}}) {
    SCOPED_TRACE(a.value.dump());
    const HttpReply r = as("admin", "POST", "/api/https/issue", Json{{"agreed", a.value}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(loads(r.body)["error"]["code"], a.code);
  }

  // A member sees the status and may check, but changes nothing.
  add_member();
  EXPECT_EQ(as("bob", "GET", "/api/https").status, 200);
  EXPECT_EQ(as("bob", "POST", "/api/https/check", Json::object()).status, 200);
  for (const char* path : {"/api/https/issue", "/api/https/builtin"}) {
    const HttpReply r = as("bob", "POST", path, Json{{"agreed", true}});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(loads(r.body)["detail"], "Only an admin can change the certificate");
  }
  EXPECT_EQ(as("", "GET", "/api/https").status, 401);
}

TEST_F(HttpsApi, AnIssuedCertificateIsServedAtOnceAndANewCoreServesIt) {
  pebble = std::make_unique<Pebble>(dir.path() / "pebble", acme_port);
  // The directory address is known once Pebble runs, so it is set here and not in Env. The CA file
  // lets the manager accept Pebble's own HTTPS certificate; root.pem is a different one, the root
  // of the certificates Pebble issues.
  env.set("EXECUTOR_ACME_DIRECTORY", pebble->directory());
  core.certs().env.acme_ca_file = pebble->ca_file();
  write_file(dir.path() / "root.pem", pebble->root_pem());
  const fs::path builtin = dir.path() / "tls" / "cert.pem";
  // The state before the change, for comparison: the self-signed certificate verifies against
  // itself, connections stay open, and there is no Strict-Transport-Security header.
  EXPECT_TRUE(served_by(builtin, "localhost"));
  EXPECT_FALSE(closes(as("admin", "GET", "/api/auth")));
  EXPECT_FALSE(strict(as("admin", "GET", "/api/auth")));

  const HttpReply started = as("admin", "POST", "/api/https/issue",
                               Json{{"address_type", "domain"}, {"domain", "executor.test"}, {"agreed", true}});
  ASSERT_EQ(started.status, 200);
  Json status;
  // At most 300 status requests are made. A job still running after them fails at the ASSERT,
  // which prints the last status.
  for (int i = 0; i < 300; ++i) {
    status = get("/api/https");
    if (status["job"]["state"] != "running") break;
  }
  ASSERT_EQ(status["job"]["state"], "done") << status.dump();
  EXPECT_EQ(status["source"], "letsencrypt");
  EXPECT_EQ(status["settings"]["mode"], "letsencrypt");
  EXPECT_TRUE(served_by(dir.path() / "root.pem", "executor.test"));
  EXPECT_TRUE(closes(as("admin", "GET", "/api/auth")));
  // The clock stood at 100 during the issue and now reads 221, so 121 seconds have passed since
  // the change and answers no longer close the connection.
  mono += 121;
  EXPECT_FALSE(closes(as("admin", "GET", "/api/auth")));
  EXPECT_TRUE(strict(as("admin", "GET", "/api/auth")));

  {
    const Json audit = get("/api/audit");
    EXPECT_NE(audit.dump().find("https_certificate_issued"), std::string::npos);
  }
  // A new Core over the same folder starts on the issued pair.
  {
    asio::io_context other_io;
    // The first Core is still open on the same folder. The new one shares no memory with it, so
    // the issued pair it serves must come from what was stored.
    Core other(other_io.get_executor(), dir.str());
    auto context = certs::serving_context(other.settings(), dir.str(), "");
    net::HttpServer again(other_io.get_executor(), net::ServerOptions{});
    again.set_tls(context);
    AppServing serving(other_io, again);
    const std::string port = std::to_string(again.port());
    const std::string cmd = "curl -s -o /dev/null --resolve executor.test:" + port + ":127.0.0.1 --cacert " +
                            (dir.path() / "root.pem").string() + " https://executor.test:" + port + "/";
    EXPECT_EQ(run(other_io, net::Blocking::shared().run([cmd] { return sh(cmd).status; })), 0);
  }

  // Back to the built-in pair.
  const HttpReply back = as("admin", "POST", "/api/https/builtin");
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(loads(back.body)["source"], "builtin");
  EXPECT_TRUE(served_by(builtin, "localhost"));
  EXPECT_FALSE(served_by(dir.path() / "root.pem", "executor.test"));
  const HttpReply after = as("admin", "GET", "/api/auth");
  // The clock has not moved since 221: the change back starts a new period of closing connections
  // by itself.
  EXPECT_TRUE(closes(after));
  EXPECT_FALSE(strict(after));
}

}  // namespace test_https_api
}  // namespace executor::test
