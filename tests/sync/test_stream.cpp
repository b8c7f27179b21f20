// Order-update streams against the fake broker's websocket route.
#include <gtest/gtest.h>

#include "executor/brokers/registry.h"
#include "executor/brokers/kit/request.h"
#include "tests/support/fake_broker.h"
#include "tests/support/node_peer.h"
#include "tests/support/test_driver.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace {

class StreamDriver : public TestDriver {
 public:
  StreamDriver(std::string origin) : TestDriver("streamer", "Streamer", std::move(origin)) { has_stream = true; }
  std::string url;
  std::vector<std::string> secrets;
  std::function<void()> on_fetch;
  double ping_every = 10.0;

  boost::asio::awaitable<std::optional<StreamSpec>> fetch_stream_spec(brokers::Account, brokers::Send) const override {
    if (on_fetch) on_fetch();
    if (url.empty()) co_return std::nullopt;
    StreamSpec s;
    s.url = url;
    s.secrets = secrets;
    s.ping_every = ping_every;
    co_return s;
  }
  std::string stream_event(const brokers::StreamMessage& m, const std::optional<std::string>&) const override {
    const auto* t = m ? std::get_if<std::string>(&*m) : nullptr;
    if (t && t->find("auth_failed") != std::string::npos) return "auth_failed";
    return t && t->find("order") != std::string::npos ? "order" : "other";
  }
};

class Stream : public ::testing::Test, public SyncEnv {
 protected:
  Stream() {
    auto d = std::make_unique<StreamDriver>(fake.origin());
    driver = d.get();
    brokers::install_driver("streamer", std::move(d));
    sync.stream_task = [this](std::string ref) { return sync._stream(std::move(ref)); };
    env.add("S", "streamer", Json::object(), {{"access_token", "tok-secret-1"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}});
  }
  // Runs the loop until `done` holds; false after `seconds`.
  bool until(const std::function<bool()>& done, double seconds = 10) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) {
      env.io.restart();
      env.io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  std::string status() { return sync.streams.contains("S") ? sync.streams["S"].value("status", "") : ""; }

  TempDir dir;
  FakeBroker fake{dir.path(), false};
  StreamDriver* driver = nullptr;
};

TEST_F(Stream, AnOrderFrameGivesOneBookReadAtTheNextStep) {
  fake.on_ws("/ws");
  driver->url = fake.ws_origin() + "/ws";
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << sync.streams["S"].dump();
  step();  // serves the connection's nudge
  const int before = engine.polls_of("S");
  fake.ws_push(R"({"type": "order", "id": "1"})");
  ASSERT_TRUE(until([&] { return sync.streams["S"].value("events", 0) == 1; }));
  EXPECT_EQ(engine.polls_of("S"), before) << "nothing read before the step";
  step();
  step();
  EXPECT_EQ(engine.polls_of("S"), before + 1);
  auto rows = journal("S");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["status"], "connected");
}

TEST_F(Stream, NoDescriptionParksUnavailable) {
  step();
  ASSERT_TRUE(until([&] { return status() == "unavailable"; }));
  EXPECT_EQ(sync.streams["S"]["reason"], "this login has no websocket details; polling instead");
  EXPECT_TRUE(sync._parked.contains("S"));
}

TEST_F(Stream, ARefusedUpgradeParksOrEndsTheLogin) {
  fake.on("GET", "/ws", Reply::json({{"message", "Websocket not enabled for this app."}}, 403));
  driver->url = fake.ws_origin() + "/ws";

  engine.reads["S"] = {{"ok", true}};  // REST still answers
  step();
  ASSERT_TRUE(until([&] { return status() == "unavailable"; })) << sync.streams["S"].dump();
  EXPECT_EQ(sync.streams["S"]["reason"],
            "the broker didn't allow its websocket for this login (Websocket not enabled for this app); polling instead");
  auto rows = journal("S");
  EXPECT_EQ(loads(rows.back()["detail"].get<std::string>()),
            Json({{"error", "server rejected WebSocket connection: HTTP 403"},
                  {"broker", "Websocket not enabled for this app."}}));
  EXPECT_EQ(env.acc.session_info(*env.acc.get_row("S"))["status"], "valid");

  sync.reopen("S");
  engine.reads["S"] = {{"ok", false}, {"error", "timed out"}};
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << sync.streams["S"].dump();
  EXPECT_EQ(sync.streams["S"]["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(env.acc.session_info(*env.acc.get_row("S"))["status"], "expired");
}

TEST_F(Stream, AuthFailedFrameRefusesTheLogin) {
  fake.on_ws("/ws", {"auth_failed"});
  driver->url = fake.ws_origin() + "/ws";
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; }));
  EXPECT_EQ(env.acc.session_info(*env.acc.get_row("S"))["status"], "expired");
}

TEST_F(Stream, FailuresBackOffAndAStableConnectionResetsTheWaits) {
  std::vector<double> waits;
  BookSync s{engine, env.acc, settings, env.store, clock, env.io.get_executor(), [this] { return now; },
             [&](double w) -> boost::asio::awaitable<void> {
               waits.push_back(w);
               co_await net::sleep_for(waits.size() < 11 ? 0.0 : 3600);
             }};
  fake.on("GET", "/gone", Reply::text("no", 404));
  driver->url = fake.ws_origin() + "/gone?token=tok-secret-1";
  driver->secrets = {"tok-secret-1"};
  int fetches = 0;
  driver->on_fetch = [&] {
    if (++fetches == 10) now += sync::STABLE_S;  // the 10th attempt lasts a minute
  };
  auto t = net::spawn(env.io.get_executor(), s._stream("S"));
  ASSERT_TRUE(until([&] { return waits.size() == 11; }));
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 5, 5, 10, 10, 30, 60, 60, 1, 2}));
  EXPECT_EQ(s.streams["S"]["status"], "down");
  EXPECT_EQ(s.streams["S"]["reason"], "server rejected WebSocket connection: HTTP 404; retrying in 2 s");
  for (const auto& r : journal("S")) EXPECT_EQ(r["detail"].get<std::string>().find("tok-secret"), std::string::npos);
  t.cancel();
  until([&] { return t.done(); });
}

TEST_F(Stream, CancellingAConnectedStreamWritesNothing) {
  fake.on_ws("/ws");
  driver->url = fake.ws_origin() + "/ws";
  std::vector<double> waits;
  BookSync s{engine, env.acc, settings, env.store, clock, env.io.get_executor(), [this] { return now; },
             [&](double w) -> boost::asio::awaitable<void> {
               waits.push_back(w);
               co_await net::sleep_for(3600);
             }};
  auto t = net::spawn(env.io.get_executor(), s._stream("S"));
  ASSERT_TRUE(until([&] { return s.live("S"); }));
  const auto before = journal("S").size();
  t.cancel();
  ASSERT_TRUE(until([&] { return t.done(); }));
  EXPECT_EQ(journal("S").size(), before);
  EXPECT_EQ(s.streams["S"]["status"], "connected");
}

}  // namespace
}  // namespace executor::test

namespace executor::test {
namespace {

TEST_F(Stream, APeerThatStopsAnsweringPingsGoesStaleAndReconnects) {
  NodePeer peer("ws_peer.js");
  brokers::kit::override_host("wss://stream.example", "ws://127.0.0.1:" + std::to_string(peer.port()));
  driver->url = "wss://stream.example/silent";
  driver->ping_every = 1;
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; }, 10)) << peer.output();
  ASSERT_TRUE(until([&] { return sync._doubt.contains("S"); }, 10));
  EXPECT_FALSE(sync.live("S"));
  ASSERT_TRUE(until([&] { return status() == "down"; }, 15));
  EXPECT_EQ(sync.streams["S"]["stale"], 1);
  EXPECT_EQ(sync.streams["S"]["reason"], "the broker stopped answering pings (2 missed); retrying in 1 s");
  EXPECT_EQ(journal("S").back()["status"], "stale");
  ASSERT_TRUE(until([&] { return status() == "connected"; }, 10)) << "reconnected after the wait";
  EXPECT_EQ(sync.streams["S"]["reconnects"], 1);
  brokers::kit::clear_host_overrides();
}

}  // namespace
}  // namespace executor::test

namespace executor::test {
namespace {

TEST_F(Stream, AConnectionTheBrokerClosesIsRetried) {
  NodePeer peer("ws_peer.js");
  struct Case {
    const char* path;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"/close?code=4001&reason=bye", "closed by the broker (4001); retrying in 1 s"},
      {"/close?code=1000", "closed by the broker; retrying in 1 s"},
  };
  for (const auto& c : cases) {
    std::vector<double> waits;
    BookSync s{engine, env.acc, settings, env.store, clock, env.io.get_executor(), [this] { return now; },
               [&](double w) -> boost::asio::awaitable<void> {
                 waits.push_back(w);
                 co_await net::sleep_for(3600);
               }};
    driver->url = "ws://127.0.0.1:" + std::to_string(peer.port()) + c.path;
    auto t = net::spawn(env.io.get_executor(), s._stream("S"));
    ASSERT_TRUE(until([&] { return s.streams.contains("S") && s.streams["S"].value("status", "") == "down"; })) << c.path;
    EXPECT_EQ(s.streams["S"]["reason"], c.reason);
    EXPECT_EQ(s.streams["S"]["reconnects"], 0);
    t.cancel();
    until([&] { return t.done(); });
  }
}

}  // namespace
}  // namespace executor::test
