// Engine.IO order streams: frame decoding, and v3 and v4 against a real
// socket.io server.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>

#include "executor/net/connection_error.h"
#include "tests/support/node_peer.h"
#include "tests/sync/stream_env.h"

namespace executor::test {
namespace test_engineio {

using Seen = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Frames go straight into message_kind with no socket: `sent` collects what would go back to the
// server and `d.seen` what reaches the driver.
class Decoding : public ::testing::Test, public SyncEnv {
 protected:
  StreamDriver d{""};
  std::vector<std::string> sent;
  BookSyncTestPeer::SendText send = [this](std::string text) -> boost::asio::awaitable<void> {
    sent.push_back(std::move(text));
    co_return;
  };
  // `spec` is passed by reference because an open packet writes its heartbeat times into it. An
  // `eio` of 0 means a plain stream with no Engine.IO framing.
  std::string kind(StreamSpec& spec, int eio, const brokers::StreamMessage& raw) {
    return env.run(inside.message_kind("S", d, send, spec, eio, raw));
  }
};

TEST_F(Decoding, EngineIoFramesAreAnsweredAndEventsGoToTheDriver) {
  struct Case {
    int eio;
    std::string frame;
    std::string kind;
    std::vector<std::string> sent;
    Seen seen;
  };
  // A "2" is a ping and is answered with "3". In a "42" frame the first array item is the event
  // name and the second its data: an object reaches the driver as JSON text, a string without its
  // quotes, and a missing item as no message. An empty array, a non-array or another namespace
  // stops before the driver. The text after "44" is passed on as it came, quotes included, under
  // the name "connect_error".
  const std::vector<Case> cases = {
      {4, "2", "heartbeat", {"3"}, {}},
      {3, "2", "heartbeat", {"3"}, {}},
      {4, "3", "heartbeat", {}, {}},
      {4, "40", "heartbeat", {}, {}},
      {4, "41", "heartbeat", {}, {}},
      {4, "6", "heartbeat", {}, {}},
      {4, R"(42["update",{"order_id":1}])", "order", {}, {{R"({"order_id": 1})", "update"}}},
      {3, R"(42["update","order 7"])", "order", {}, {{"order 7", "update"}}},
      {4, R"(42["ping"])", "other", {}, {{"<none>", "ping"}}},
      {4, "42[]", "heartbeat", {}, {}},
      {4, R"(42{"order":1})", "heartbeat", {}, {}},
      {4, R"(42/admin,["order"])", "heartbeat", {}, {}},
      {4, R"(44{"message":"invalid token"})", "auth_failed", {}, {{R"({"message":"invalid token"})", "connect_error"}}},
      {3, R"(44"not allowed")", "other", {}, {{R"("not allowed")", "connect_error"}}},
  };
  for (const auto& c : cases) {
    sent.clear();
    d.seen.clear();
    StreamSpec spec;
    EXPECT_EQ(kind(spec, c.eio, c.frame), c.kind) << c.frame;
    EXPECT_EQ(sent, c.sent) << c.frame;
    EXPECT_EQ(d.seen, c.seen) << c.frame;
  }
  // The two "update" rows are the ones judged "order". The frames with "order" in them that never
  // reached the driver add nothing.
  EXPECT_EQ(inside.streams()["S"]["events"], 2) << "order events are counted";
}

TEST_F(Decoding, BinaryFramesAreHeartbeatsOnEngineIoAndGoToTheDriverOnPlainStreams) {
  StreamSpec spec;
  // These bytes spell "42", the prefix of an event frame, so the test shows that a binary frame is
  // not decoded as if it were text.
  const brokers::StreamMessage bytes = std::vector<std::uint8_t>{0x34, 0x32};
  EXPECT_EQ(kind(spec, 4, bytes), "heartbeat");
  EXPECT_TRUE(d.seen.empty());
  kind(spec, 0, bytes);
  kind(spec, 0, std::string());
  EXPECT_EQ(d.seen, (Seen{{"<bytes 2>", std::nullopt}, {"", std::nullopt}}));
}

TEST_F(Decoding, TheOpenPacketSetsTheHeartbeatAndSendsTheConnectFrame) {
  struct Case {
    int eio;
    std::string frame;
    std::optional<Json> auth;
    double every;
    std::optional<double> timeout;
    std::vector<std::string> sent;
  };
  const Json token = {{"token", "t1"}};
  // The server gives milliseconds and the spec holds seconds, so 30000 becomes 30.0. Keys missing
  // from a readable object mean 25 and 20 s. Version 4 answers with "40", followed by the login
  // when there is a non-empty one; version 3 sends nothing. The interval is read before the
  // timeout: with "30000" and "soon" the interval is already 30.0 when the timeout fails, while
  // with "x" the good timeout is never taken. The connect frame goes out even then.
  const std::vector<Case> cases = {
      {4, R"(0{"sid":"a","pingInterval":30000,"pingTimeout":5000})", std::nullopt, 30.0, 5.0, {"40"}},
      {4, "0{}", token, 25.0, 20.0, {R"(40{"token": "t1"})"}},
      {4, "0{}", Json::object(), 25.0, 20.0, {"40"}},
      {3, R"(0{"pingInterval":25000,"pingTimeout":2000})", token, 25.0, 2.0, {}},
      // unreadable: what was read before stays, the rest keeps its value
      {4, "0{not json", std::nullopt, 10.0, std::nullopt, {"40"}},
      {4, "0[1]", std::nullopt, 10.0, std::nullopt, {"40"}},
      {4, R"(0{"pingInterval":"30000","pingTimeout":"soon"})", std::nullopt, 30.0, std::nullopt, {"40"}},
      {4, R"(0{"pingInterval":"x","pingTimeout":1000})", std::nullopt, 10.0, std::nullopt, {"40"}},
      // held within range so that no timer overflows
      {4, R"(0{"pingInterval":-5000,"pingTimeout":1e300})", std::nullopt, 0.0, sync::EIO_MAX_S, {"40"}},
      {4, R"(0{"pingInterval":"nan","pingTimeout":"inf"})", std::nullopt, 0.0, sync::EIO_MAX_S, {"40"}},
  };
  for (const auto& c : cases) {
    sent.clear();
    // A new spec for each row, so that 10.0 and an unset timeout show what a fresh one holds.
    StreamSpec spec;
    spec.sio_auth = c.auth;
    EXPECT_EQ(kind(spec, c.eio, c.frame), "heartbeat") << c.frame;
    EXPECT_EQ(spec.ping_every, c.every) << c.frame;
    EXPECT_EQ(spec.ping_timeout, c.timeout) << c.frame;
    EXPECT_EQ(sent, c.sent) << c.frame;
  }
  EXPECT_TRUE(d.seen.empty());
}

TEST_F(Decoding, AnOpenPacketWithANullIntervalFailsTheConnection) {
  // Null and a list are treated unlike unreadable text, which keeps the old value: they throw, and
  // do so before the connect frame is sent.
  for (const char* frame : {R"(0{"pingInterval":null})", R"(0{"pingTimeout":[1]})"}) {
    StreamSpec spec;
    EXPECT_THROW(kind(spec, 4, std::string(frame)), net::ConnectionError) << frame;
    EXPECT_TRUE(sent.empty());
  }
}

TEST(Capture, ProtocolPingsAndEmptyFramesAreNotCaptured) {
  using M = brokers::StreamMessage;
  const auto bytes = [](std::string_view s) { return M(std::vector<std::uint8_t>(s.begin(), s.end())); };
  // Space and line ends around PING and PONG are ignored, in text and bytes alike, but the whole
  // message must match, so "PINGS" is captured. The bare digits count as pings in text frames; as
  // bytes, "2" is captured.
  for (const M& m : {M(std::string("2")), M(std::string("3")), M(std::string()), bytes(""),
                     M(std::string(" PING\r\n")), bytes("PONG\n"), M()})
    EXPECT_FALSE(sync::_captured(m));
  for (const M& m : {M(std::string(R"(42["order"])")), M(std::string("PINGS")), bytes("2")})
    EXPECT_TRUE(sync::_captured(m));
}

// Records what the stream hands to the capture.
struct StreamRecorder : CallRecorder {
  bool on() override { return true; }
  void rest(const std::string&, const Request&, const std::optional<Response>&, double, bool,
            const std::string&) override {}
  void ws(const std::string& ref, const brokers::StreamMessage& raw, const std::string& kind,
          const std::optional<std::string>&) override {
    const auto* t = raw ? std::get_if<std::string>(&*raw) : nullptr;
    // One line per message, such as `S order 42["order",{"order_id":1}]`, so a test can search for
    // account, kind and frame together. A message that is not text becomes "<bytes>".
    got.push_back(ref + " " + kind + " " + (t ? *t : "<bytes>"));
  }
  std::vector<std::string> got;
};

// Runs the stream against a socket.io server in a separate process. start() replaces `real` and
// `task` together, and finish() takes them down; the helpers that go through in_real() need a
// start() first.
class SocketIo : public Stream {
 protected:
  SocketIo() { env.gateway.set_recorder(&recorder); }
  ~SocketIo() override {
    // The tasks must end while the recorder is still set and alive. The gateway belongs to a base
    // class and outlives `recorder`, so its pointer is cleared before the member goes.
    finish();
    env.gateway.set_recorder(nullptr);
  }
  // As the owner does: no task outlives its BookSync.
  void finish() {
    if (task) {
      // The stream task runs inside `real`, so it is cancelled and run to its end before `real` is
      // stopped and joined. Both checks let this run before any start().
      task->cancel();
      until([&] { return task->done(); });
    }
    if (real) {
      real->stop();
      env.run(real->join());
    }
  }
  // A socket.io URL of the peer for Engine.IO `eio`.
  std::string url(int eio, const std::string& query = "") {
    return "ws://127.0.0.1:" + std::to_string(peer.port()) + "/socket.io/?EIO=" + std::to_string(eio) +
           "&transport=websocket" + query;
  }
  // The stream task of a BookSync on the machine's clocks: Engine.IO is
  // judged by the time that passes.
  void start(int eio, const std::string& query, std::optional<Json> auth) {
    driver->protocol = "engineio" + std::to_string(eio);
    driver->url = url(eio, query);
    driver->sio_auth = std::move(auth);
    // The first period is the driver's: the server's applies from the next.
    driver->ping_every = 1;
    // Ends the stream of an earlier start(); replacing `real` under a running task would leave
    // that task with a destroyed BookSync.
    finish();
    real = std::make_unique<BookSync>(engine, env.sync_accounts, settings, env.store, clock, env.io.get_executor());
    task = net::spawn(env.io.get_executor(), in_real().stream("S"));
  }
  // The stream's state record, empty before the first.
  Json st() { return in_real().streams().contains("S") ? in_real().streams()["S"] : Json::object(); }
  std::string real_status() { return st().value("status", ""); }
  int lines(const std::string& line) {
    // The added newline lets the first line match too. The search moves on by one character, so
    // the newline that ends one match can begin the next: in "\na\na\n" the line "a" is found at 0
    // and 2. A last line still without its newline is not counted.
    const std::string out = "\n" + peer.output();
    int n = 0;
    for (auto at = out.find("\n" + line + "\n"); at != std::string::npos; at = out.find("\n" + line + "\n", at + 1))
      ++n;
    return n;
  }
  StreamRecorder recorder;
  NodePeer peer{"sio_peer.js", {"1000", "1000"}};
  std::unique_ptr<BookSync> real;
  BookSyncTestPeer in_real() { return BookSyncTestPeer(*real); }
  std::optional<net::Task> task;
};

class SocketIoVersions : public SocketIo, public ::testing::WithParamInterface<int> {};

TEST_P(SocketIoVersions, StayUpOverSeveralPingRoundsAndCountOrderEvents) {
  const int eio = GetParam();
  // v4 sends its login in the connect frame, v3 in the query.
  if (eio == 4) start(4, "", Json{{"token", "good"}});
  else start(3, "&token=good", std::nullopt);
  ASSERT_TRUE(until([&] { return st().value("events", 0) == 1; })) << peer.output();
  // The test takes no scheduler step on `real`, so the nudge left by the order event is still
  // waiting to be seen.
  EXPECT_TRUE(in_real().nudged().contains("S"));
  // The versions differ in who pings: in v4 the server does and the client answers, in v3 the
  // client does.
  const std::string heartbeat = eio == 4 ? "pong v4" : "ping v3";  // our side, as the peer sees it
  ASSERT_TRUE(until([&] { return lines(heartbeat) >= 4; })) << peer.output();
  EXPECT_EQ(real_status(), "connected");
  EXPECT_EQ(in_real().streams()["S"]["reconnects"], 0) << "one connection throughout";
  EXPECT_TRUE(real->live("S"));
  EXPECT_NE(std::find(recorder.got.begin(), recorder.got.end(), R"(S order 42["order",{"order_id":1}])"),
            recorder.got.end());
  EXPECT_EQ(std::count(recorder.got.begin(), recorder.got.end(), "S heartbeat 2"), 0) << "pings are not captured";
}

INSTANTIATE_TEST_SUITE_P(EngineIo, SocketIoVersions, ::testing::Values(4, 3));

TEST_F(SocketIo, AConnectErrorTheDriverCallsAuthFailedEndsTheLogin) {
  for (const int eio : {4, 3}) {
    SCOPED_TRACE(eio);
    // The pass for version 4 leaves the login expired, so the account is added again to give
    // version 3 a valid one.
    env.add("S", "streamer", Json::object(),
            {{"access_token", "tok-secret-1"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}});
    // The bad token goes both in the query and in the connect frame, so one call serves both
    // versions.
    start(eio, "&token=bad", Json{{"token", "bad"}});
    // The task ends by itself, without a cancel: a refused login is not tried again.
    ASSERT_TRUE(until([&] { return task->done(); })) << peer.output();
    EXPECT_EQ(real_status(), "refused");
    EXPECT_EQ(env.sessions.session_info(*env.rows.get("S"))["status"], "expired");
    EXPECT_EQ(driver->seen.back().second, "connect_error");
  }
}

TEST_F(SocketIo, APausedServerIsClosedAsStaleAndTheStreamReconnects) {
  start(4, "", Json{{"token", "good"}});
  ASSERT_TRUE(until([&] { return st().value("events", 0) == 1; })) << peer.output();
  // A failed ASSERT returns from the test at once. This guard still wakes the server then, so it
  // is not left stopped when the fixture takes it down.
  struct Resume {
    NodePeer& peer;
    ~Resume() { peer.signal(SIGCONT); }
  } resume{peer};
  // A stopped process keeps its socket open, so the client sees silence and not a close, which is
  // the case the stale check exists for.
  ASSERT_TRUE(peer.signal(SIGSTOP));
  // Period 1 s: a silence beyond 1 + 5 + 1 s is stale, and the close waits
  // 2 s more; a loaded machine may run all of it late.
  ASSERT_TRUE(until([&] { return real_status() == "down"; }, 45))
      << in_real().streams()["S"].dump() << "\n" << peer.output();
  const std::string reason = in_real().streams()["S"]["reason"];
  const std::string head = "no heartbeat from the broker for ";
  ASSERT_TRUE(reason.starts_with(head)) << reason;
  // stoi stops at the first non-digit, so "7 s; retrying in 1 s" gives 7.
  const int quiet = std::stoi(reason.substr(head.size()));
  // Stale at the first check past 7 s; a loaded machine may check late.
  EXPECT_TRUE(quiet >= 7 && quiet <= 40) << reason;
  EXPECT_TRUE(reason.ends_with(" s; retrying in 1 s")) << reason;
  EXPECT_EQ(in_real().streams()["S"]["stale"], 1);
  EXPECT_EQ(journal("S").back()["status"], "stale");
  ASSERT_TRUE(peer.signal(SIGCONT));
  ASSERT_TRUE(until([&] { return real_status() == "connected"; }, 45)) << in_real().streams()["S"].dump();
  // At least one, because a slow wake-up may cost further attempts before one succeeds.
  EXPECT_GE(in_real().streams()["S"]["reconnects"].get<int>(), 1);
}

}  // namespace
}  // namespace executor::test
