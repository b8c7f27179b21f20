// A Nirmal Bang account on the XTS driver through the accounts layer and
// the order sync: the key login on the fake broker over TLS that its
// `xts_host` names, the profile, and the socket.io order stream of the npm
// server on 127.0.0.1 (Engine.IO v3 over TLS at /interactive/socket.io),
// which checks the query's token and user id: "joined", then an "order"
// event that leads to a book read, or a "logout" naming the session that
// ends it. And one account on a plain http:// XTS address, which gets nothing.
#include <gtest/gtest.h>

#include <csignal>

#include "executor/brokers/registry.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/node_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_xts_stream {

const std::string API = "/interactive";
const std::string TOKEN = "tok-9";

// Nirmal Bang is offered only with the second phase of brokers: made here
// from its adapter as the driver table would make it.
void offer_nirmal_bang() {
  brokers::install_driver("nirmalbang", brokers::resolve_linked("xts_brokers", "NirmalBang").factory());
}

// The fake broker and, beside it, the stream server with a certificate of
// the same test CA.
struct XtsPeers {
  XtsPeers() {
    offer_nirmal_bang();
    fake.on("POST", API + "/user/session",
            Reply::json({{"type", "success"}, {"result", {{"token", TOKEN}, {"userID", "ab12"}}}}));
    fake.on("GET", API + "/user/profile", Reply::json({{"type", "success"}, {"result", {{"ClientId", "AB12"}}}}));
  }
  TempDir tmp;
  FakeBroker fake{tmp.path()};
  std::pair<fs::path, fs::path> cert =
      TestCa{tmp.path(), fake.ca_file(), tmp.path() / "ca.key"}.issue("xts-peer", "127.0.0.1");
  NodePeer peer{"xts_peer.js", {cert.first.string(), cert.second.string(), TOKEN, "AB12"}};
};

class XtsStream : public ::testing::Test, public XtsPeers, public SyncEnv {
 protected:
  XtsStream() : SyncEnv(fake.ca_file().string()) {
    inside.set_stream_task([this](std::string ref) { return inside.stream(std::move(ref)); });
  }
  // Logs N1 in through the accounts layer.
  Json log_in() {
    env.add("N1", "nirmalbang", {{"api_key", "app-1"}, {"api_secret", "sec-1"}, {"xts_host", fake.origin()}});
    return env.run(env.login.complete_login("N1", Json::object()));
  }
  void logged_in(const std::string& token) {
    env.add("N1", "nirmalbang", {{"api_key", "app-1"}, {"api_secret", "sec-1"}, {"xts_host", fake.origin()}},
            {{"access_token", token}, {"client_id", "AB12"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}});
  }
  Json stream() { return inside.streams().contains("N1") ? inside.streams()["N1"] : Json::object(); }
  std::string status() { return stream().value("status", ""); }
  std::string session_status() { return env.sessions.session_info(*env.rows.get("N1"))["status"]; }
  std::string why() { return stream().dump() + "\n" + peer.output(); }

  ScopedEnv live{LIVE_ENV, std::nullopt};
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS",
                  "wss://127.0.0.1:" + std::to_string(fake.port()) + "=wss://127.0.0.1:" + std::to_string(peer.port())};
};

TEST_F(XtsStream, TheLoggedInStreamJoinsAndAnOrderEventReadsTheBook) {
  EXPECT_EQ(log_in()["client_code"], "AB12");
  EXPECT_EQ(env.session("N1")["access_token"], TOKEN);
  ASSERT_EQ(requests_to(fake, "POST", API + "/user/session").size(), 1u);
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << why();
  ASSERT_TRUE(until([&] { return peer.output().find("connected v3 AB12") != std::string::npos; })) << why();
  step();
  const int before = engine.polls_of("N1");
  ASSERT_TRUE(peer.signal(SIGUSR1));
  ASSERT_TRUE(until([&] { return stream().value("events", 0) == 1; })) << why();
  step();
  step();
  EXPECT_EQ(engine.polls_of("N1"), before + 1);
  EXPECT_EQ(stream().dump().find(TOKEN), std::string::npos) << "the stream token stays hidden";
}

TEST_F(XtsStream, ALogoutNamingTheSessionEndsIt) {
  logged_in(TOKEN);
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << why();
  ASSERT_TRUE(until([&] { return peer.output().find("connected v3") != std::string::npos; })) << why();
  ASSERT_TRUE(peer.signal(SIGUSR2));
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << why();
  EXPECT_EQ(stream()["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(session_status(), "expired");
}

TEST_F(XtsStream, AnotherTokenIsRefusedAtConnectAndEndsTheSession) {
  logged_in("tok-old");
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << why();
  EXPECT_EQ(session_status(), "expired");
  EXPECT_NE(peer.output().find("refused AB12"), std::string::npos) << why();
}

// The vendor's own examples run XTS servers on plain HTTP: a typed
// http:// address stays plain, for the login and every call after it.
// A plain http:// XTS address (typed before saves refused one) gets
// nothing: the login that would carry the app's key and secret there is
// refused before anything is sent, and so is every later call.
TEST(XtsPlainHttp, NothingIsSentToAPlainHttpAddress) {
  offer_nirmal_bang();
  TempDir tmp;
  FakeBroker plain{tmp.path(), false};
  plain.on("POST", API + "/user/session",
           Reply::json({{"type", "success"}, {"result", {{"token", "tok-p"}, {"userID", "CD34"}}}}));
  plain.on("GET", API + "/orders", Reply::json({{"type", "success"}, {"result", Json::array()}}));
  AccountsEnv env;
  env.add("P1", "nirmalbang", {{"api_key", "k"}, {"api_secret", "s"}, {"xts_host", plain.origin() + "/interactive"}},
          {{"access_token", "tok-p"}, {"client_id", "CD34"}});
  const std::string why = "Nirmal Bang: the XTS server address must be an https address with a host";
  EXPECT_TRUE(refusal_of(env, env.login.complete_login("P1", Json::object())).starts_with(why));
  const auto& drv = env.drivers.driver("P1");
  EXPECT_TRUE(
      refusal_of(env, drv.fetch_order_book(env.drivers.account("P1"), env.gateway.read_send("P1"))).starts_with(why));
  EXPECT_TRUE(refusal([&] { drv.stream_spec(env.drivers.account("P1")); }).starts_with(why));
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace test_xts_stream
}  // namespace executor::test
