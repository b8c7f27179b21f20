// The link against a stand-in signal service (tests/peers/signal_service.js)
// over wss on loopback: hello proofs checked with Node's HMAC, replay, signed
// envelopes, acknowledgements, closes and reconnection with simulated waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "executor/core/signing.h"
#include "executor/core/version.h"
#include "executor/net/http_client.h"
#include "executor/sources/pair_port.h"
#include "executor/sources/pairing.h"
#include "executor/store/sql/sql.h"
#include "tests/sources/link_env.h"
#include "tests/support/node_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/signal_service.h"
#include "tests/support/signal_source_peer.h"

namespace executor {
namespace test_link {

using Service = test::SignalService;

// Fixture shared by the tests that need a running service. Declaration order carries the setup:
// the service comes up first because the link's environment takes its CA certificate, and the
// control client needs both. Members are destroyed in reverse, so the environment goes before the
// service it talks to.
class Link : public ::testing::Test {
 protected:
  Service service;
  test::LinkEnv t{service.ca.ca_cert.string()};
  // References into t, so reconfiguring t acts on the same link and engine the test is looking at.
  SignalSource& link = t.link;
  test::SignalSourceTestPeer peer{t.link};
  test::RecordingEngine& engine = t.engine;
  test::ServiceControl control{t.env.io, service};
  net::Task task;

  // Keys k1 (U1) and k2 (U2) with secrets known to the service; k3 (U3) has
  // no stored secret.
  void SetUp() override {
    // k1 comes first and is the only key with a label; U1, U2 and U3 appear in this order in the
    // link's status, so tests index users 0, 1 and 2. The settings tests call SetUp again to put
    // all of this back.
    t.configure(service.address(), Json::array({{{"key", "k1"}, {"client", "U1"}, {"label", "One"}},
                                                {{"key", "k2"}, {"client", "U2"}},
                                                {{"key", "k3"}, {"client", "U3"}}}));
    t.set_secret("k1", "secret-one");
    t.set_secret("k2", "secret-two");
    // SQLite stops waiting for the disk at each commit. Losing data in a power cut does not matter
    // for a test's store, and the many small writes go faster.
    t.env.store.sql().x("PRAGMA synchronous=OFF");
  }
  void TearDown() override {
    // The task is valid only if the test spawned one; REST tests that call resync directly have
    // none. It ends before the link's own tasks are stopped, while the service and the environment
    // still exist.
    if (task.valid()) stop();
    t.run(link.stop_tasks());
  }

  // The control calls and waits run the loop, so the link works meanwhile.
  Json ctl(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    return control.ctl(method, path, body);
  }
  void setup(const Json& extra = Json::object()) {
    Json body{{"keys",
               {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}},
                {"k2", {{"secret", "secret-two"}, {"client", "U2"}}},
                {"k3", {{"secret", "never-stored"}, {"client", "U3"}}}}}};
    // Overrides work on whole top-level entries: an extra "rest" or "welcome" is added beside the
    // keys, while an extra "keys" would replace all three users, not merge with them.
    for (auto& [k, v] : extra.items()) body[k] = v;
    ctl("POST", "/ctl/setup", body);
  }
  Json peer_log() { return ctl("GET", "/ctl/log"); }
  // Returns the sequence number the service gave. Numbers count per user: after two alerts for U1,
  // the first one for U2 is again 1. An alert stored before the link connects arrives as a replay,
  // one stored while it is live arrives as live.
  std::int64_t store_alert(const std::string& client, const std::string& id) {
    Json r = ctl("POST", "/ctl/alert", {{"client", client}, {"msg", {{"v", 1}, {"id", id}, {"client", client}}}});
    return r["seq"].get<std::int64_t>();
  }
  void send(const Json& frame) { ctl("POST", "/ctl/send", {{"frame", frame}}); }
  void close(int code, const std::string& reason = "") { ctl("POST", "/ctl/close", {{"code", code}, {"reason", reason}}); }
  void until(const std::function<bool()>& ready, const std::string& what) { control.until(ready, what); }
  // Waits until the service has logged at least n frames other than hellos.
  Json received(std::size_t n) {
    Json frames;
    // The log is assigned inside the condition, so the frames returned are the very ones that met
    // the count. There may be more than n, so a test that checks positions must ask for the number
    // it expects in total.
    until([&] { return (frames = peer_log()["received"]).size() >= n; }, std::to_string(n) + " frames");
    return frames;
  }
  int connections() { return peer_log()["connections"].get<int>(); }
  void until_connections(int n) {
    until([&] { return connections() >= n; }, "connection " + std::to_string(n));
  }
  void start() { task = net::spawn(t.env.io.get_executor(), link.run()); }
  void stop() {
    // Cancelling only requests the end; waiting runs the loop until the coroutine has unwound.
    // Tests may therefore check the cleared connection state right after stop().
    task.cancel();
    t.run(task.wait());
  }
};

// Returns copies in arrival order, so the result stays good when the caller fetches a new log into
// the same variable. A frame without "t" counts as having an empty type and does not throw.
std::vector<Json> of_type(const Json& frames, const std::string& t) {
  std::vector<Json> out;
  for (const Json& f : frames)
    if (f.value("t", "") == t) out.push_back(f);
  return out;
}

TEST_F(Link, TwoUsersAreReplayedThenLive) {
  {
    // The three alerts are stored before the link starts, so they can reach it only through the
    // replay that follows the hello.
    setup();
    store_alert("U1", "a1");
    store_alert("U1", "a2");
    store_alert("U2", "b1");
    start();
    until([&] { return link.state() == "live"; }, "live");
    Json log = peer_log();
    // The hello: proofs the service accepts, for the keys with a secret only.
    ASSERT_EQ(log["hellos"].size(), 1u);
    const Json& hello = log["hellos"][0]["hello"];
    EXPECT_EQ(log["hellos"][0]["checked"],
              Json::array({{{"key", "k1"}, {"ok", true}}, {{"key", "k2"}, {"ok", true}}}));
    EXPECT_EQ(hello["v"], 1);
    EXPECT_EQ(hello["executor_id"], link.install_id());
    // No alert has been decided in this fresh store, so both users start from the beginning of the
    // day. U3 is missing here because its key has no secret and takes no part in the hello.
    EXPECT_EQ(hello["resume"], (Json{{"U1", {{"from", "day_start"}}}, {"U2", {{"from", "day_start"}}}}));
    EXPECT_TRUE(hello["keys"][0]["auth"]["ts"].is_string());
    EXPECT_EQ(hello["keys"][0]["auth"]["nonce"].get<std::string>().size(), 24u);
    EXPECT_EQ(hello["accounts"], Json::array());
    EXPECT_FALSE(hello.contains("pair"));
    const Json& headers = log["upgrades"][0]["headers"];
    // The service logs headers as one flat list of name, value, name, value, so the search moves
    // in steps of two and compares names with their exact spelling. A missing header gives an
    // empty string, which fails the checks below.
    auto header = [&](const std::string& name) {
      for (std::size_t i = 0; i + 1 < headers.size(); i += 2)
        if (headers[i] == name) return headers[i + 1].get<std::string>();
      return std::string();
    };
    EXPECT_TRUE(header("User-Agent").starts_with("ZentroviaExecutor/"));
    EXPECT_EQ(header("X-Executor-Kind"), build_info()["kind"]);

    // Every replayed alert reached the engine, signature checked against
    // the key of the welcome, and was acknowledged with its user.
    ASSERT_EQ(engine.calls.size(), 3u);
    for (const auto& call : engine.calls) {
      EXPECT_TRUE(call.replay);
      EXPECT_TRUE(call.signature_ok);
    }
    // Five frames are three acknowledgements and two snapshot requests, one for each user with a
    // secret.
    Json frames = received(5);
    auto acks = of_type(frames, "ack");
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks[0]["client"], "U1");
    EXPECT_EQ(acks[2]["client"], "U2");
    // b1 is the first alert of U2, so its number is 1 although two alerts of U1 were handled
    // before it.
    EXPECT_EQ(acks[2]["seq"], 1);
    auto snapshots = of_type(frames, "snapshot_req");
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0]["client"], "U1");

    // Live: the next alert is not a replay.
    store_alert("U2", "b2");
    until([&] { return engine.calls.size() == 4; }, "live alert");
    EXPECT_FALSE(engine.calls[3].replay);
    // The sixth frame, index 5, is the acknowledgement of b2: going live for a new alert adds
    // nothing else to the five frames already sent.
    frames = received(6);
    EXPECT_EQ(frames[5]["id"], "b2");
    EXPECT_EQ(t.traffic("ack").size(), 4u);
    Json status = link.status();
    EXPECT_EQ(status["users"][0]["status"], "connected");
    EXPECT_EQ(status["users"][2]["status"], "waiting");
    EXPECT_EQ(status["users"][2]["secret_set"], false);
    // Both users have reached 2 by now: U1 with a2, U2 with b2.
    EXPECT_EQ(status["last_seq"], 2);
    EXPECT_EQ(status["keys"], Json::array({"svc1"}));
  }
}

TEST_F(Link, BadAlertsDoNotStopTheOnesAfterThem) {
  {
    setup();
    start();
    until([&] { return link.state() == "live"; }, "live");
    // An alert for a user who is not configured, one whose message is a string where an object
    // belongs, and a ping. The service sends them as given, so they reach the link's own frame
    // handling.
    Json frames_in[] = {{{"t", "alert"}, {"client", "U9"}, {"seq", 1}, {"msg", {{"id", "x"}, {"client", "U9"}}}},
                        {{"t", "alert"}, {"client", "U1"}, {"seq", 2}, {"msg", "poison"}},
                        {{"t", "ping"}, {"ts", "2026-01-05T09:15:00+05:30"}}};
    for (const Json& f : frames_in) send(f);
    store_alert("U1", "good");
    until([&] { return engine.calls.size() == 1; }, "the good alert");
    // Two snapshot requests, the pong and the acknowledgement of the good alert make four. The bad
    // alerts get no answer; an acknowledgement for either would shift the positions checked below.
    Json frames = received(4);
    // The pong gives the ping's time back as the same text, offset included; it is not parsed and
    // written anew.
    EXPECT_EQ(frames[2], (Json{{"t", "pong"}, {"ts", "2026-01-05T09:15:00+05:30"}}));
    EXPECT_EQ(frames[3]["id"], "good");
    EXPECT_EQ(connections(), 1);
    EXPECT_EQ(link.state(), "live");
  }
}

TEST_F(Link, CancelWhileConnectedClearsTheConnection) {
  {
    // The service withholds the end of the replay, which keeps the link in "replaying" for as long
    // as the test needs to cancel it in that state.
    setup({{"replay_done", false}});
    start();
    until([&] { return !link.replaying().empty(); }, "replaying");
    EXPECT_EQ(link.state(), "replaying");
    stop();
    EXPECT_FALSE(link.connected());
    EXPECT_TRUE(link.accepted().empty());
    EXPECT_TRUE(link.replaying().empty());
    EXPECT_TRUE(link.key_state().empty());
  }
}

// Builds the deep nesting for the next test. 65000 copies of a five-character piece make 325,000
// bytes, well under 1 MiB, so it is the depth check that ends that connection and not the size
// limit.
std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Each way a connection ends, seen during the wait that follows it; every
// connection lived 45 s past its hello, so each wait is the first step.
TEST_F(Link, ClosesAndFailures) {
  struct Case {
    std::string what;
    Json command;  // to /ctl/send, /ctl/close or /ctl/drop
    std::string path;
    // The state seen while the link waits to reconnect. An orderly close leaves "live" standing,
    // so connected() is what tells that the socket is gone.
    std::string state;
    // An empty prefix means two things: with state "error" some message must exist but its wording
    // is left open, with other states there must be no message at all.
    std::string error_prefix;
    double wait;
  } cases[] = {
      {"close 1000", {{"code", 1000}}, "/ctl/close", "live", "", 1},
      {"close 4001", {{"code", 4001}, {"reason", "bye"}}, "/ctl/close", "live", "closed by Zentrovia (4001)", 1},
      {"not JSON", {{"raw", "{not json"}}, "/ctl/send", "error", "", 1},
      {"over 1 MiB", {{"raw", std::string(1048577, ' ')}}, "/ctl/send", "error", "", 1},
      {"nested too deep", {{"raw", repeated(R"({"a":)", 65000)}}, "/ctl/send", "error",
       "The JSON text nests maps and lists more than 256 levels deep.", 1},
      {"peer gone", Json::object(), "/ctl/drop", "error", "", 1},
      {"close 4026", {{"code", 4026}, {"reason", "too old"}}, "/ctl/close", "update_required",
       "Zentrovia no longer accepts executor", 600},
  };
  std::vector<std::string> required;
  // Collects the version passed at each call, so the final comparison also proves that the
  // callback ran once over all seven cases.
  link.set_on_update_required([&](const std::string& v) { required.push_back(v); });
  {
    setup();
    store_alert("U1", "a1");
    store_alert("U1", "a2");
    start();
    int connection = 1;
    for (const Case& c : cases) {
      until([&] { return link.state() == "live"; }, c.what + ": live");
      // Moves the simulated clock and takes no real time. It must come after the link is live, as
      // the age is counted for the connection about to be ended.
      t.time.now += 45;
      std::size_t slept = t.time.sleeps.size();
      // Set before the command, so the link stays parked in the wait it is about to enter. Without
      // the hold it could reconnect before the checks and change the state and the error they look
      // at.
      t.time.hold = true;
      ctl("POST", c.path, c.command);
      until([&] { return t.time.sleeps.size() > slept; }, c.what + ": the wait");
      EXPECT_EQ(t.time.sleeps.back(), c.wait) << c.what;
      EXPECT_EQ(link.state(), c.state) << c.what;
      EXPECT_FALSE(link.connected()) << c.what;
      EXPECT_TRUE(link.accepted().empty()) << c.what;
      if (c.error_prefix.empty() && c.state != "error") {
        EXPECT_EQ(link.last_error(), "") << c.what;
      } else {
        EXPECT_TRUE(link.last_error().starts_with(c.error_prefix)) << c.what << ": " << link.last_error();
        EXPECT_FALSE(link.last_error().empty()) << c.what;
      }
      t.time.hold = false;
      // Counting starts at 1 for the first connection, so the first case waits for connection 2
      // and the seventh for connection 8. This keeps the next case from mistaking the old "live"
      // state for the new connection.
      until_connections(++connection);
    }
    until([&] { return link.state() == "live"; }, "live at last");
    // The demand for an update is dropped once a later connection is accepted; it does not outlive
    // the refusal.
    EXPECT_TRUE(link.update_required().is_null());
    EXPECT_EQ(required, std::vector<std::string>{""});
    // Each reconnection resumed after the alerts already decided.
    Json log = peer_log();
    EXPECT_EQ(log["hellos"][0]["hello"]["resume"]["U1"], (Json{{"from", "day_start"}}));
    // a1 and a2 were decided on the first connection, so later hellos ask for what follows number
    // 2. The engine's count of two calls shows that no reconnection delivered them again.
    EXPECT_EQ(log["hellos"].back()["hello"]["resume"]["U1"], (Json{{"from_seq", 2}}));
    EXPECT_EQ(engine.calls.size(), 2u);
  }
}

TEST_F(Link, ReplacedStopsTryingUntilCleared) {
  {
    setup();
    start();
    until([&] { return link.state() == "live"; }, "live");
    close(4009);
    until([&] { return link.state() == "replaced"; }, "replaced");
    std::size_t slept = t.time.sleeps.size();
    // More than twenty further waits of 2 simulated seconds pass, over 40 seconds, which would
    // leave ample room for a reconnection if the link still tried.
    until([&] { return t.time.sleeps.size() > slept + 20; }, "idle turns");
    EXPECT_EQ(connections(), 1);
    EXPECT_EQ(t.time.sleeps.back(), 2);
    EXPECT_TRUE(link.last_error().starts_with("Another copy of this executor connected to Zentrovia"));
    // One notice for the whole stay in "replaced", not one for each idle turn.
    EXPECT_EQ(engine.notice_texts("error").size(), 1u);
    link.clear_replaced();
    until([&] { return link.state() == "live"; }, "live again");
    EXPECT_EQ(connections(), 2);
  }
}

TEST_F(Link, FailedAttemptsBackOffToThirtySeconds) {
  // Points the link at a port on which nothing listens, so each attempt fails at connecting.
  t.configure("https://127.0.0.1:" + std::to_string(test::free_port()) + "/",
              Json::array({{{"key", "k1"}, {"client", "U1"}}}));
  {
    start();
    until([&] { return t.time.sleeps.size() >= 7; }, "seven attempts");
    // The first seven waits passed without a hold. Holding now parks the link in a later wait, so
    // its state and error can be read between two attempts.
    t.time.hold = true;
    until([&] { return t.time.sleeps.size() >= 8; }, "the wait after a failure");
    // The wait doubles from 1 to 16 and is then capped: the sixth would be 32 and is 30. Only
    // seven values are compared, because more attempts may have run before the hold took effect.
    EXPECT_EQ(std::vector<double>(t.time.sleeps.begin(), t.time.sleeps.begin() + 7),
              (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(link.state(), "error");
    EXPECT_FALSE(link.last_error().empty());
    t.time.hold = false;
  }
}

TEST_F(Link, SettingsThatAllowNoConnection) {
  struct Case {
    Json c;
    std::string state;
  } cases[] = {
      {{{"enabled", false}}, "off"},
      {{{"delivery", "webhook"}}, "webhook"},
      {{{"delivery", "carrier pigeon"}}, "not set up"},
      {{{"keys", Json::array({{{"key", "k1"}}, {{"client", "U1"}}, "junk"})}}, "not set up"},
      {{{"address", ""}}, "not set up"},
  };
  for (const Case& c : cases) {
    // Each case changes one setting on top of what SetUp configured. The keys case holds an entry
    // without a client, one without a key and one that is no object, so no usable key is left.
    Json entry{{"delivery", "websocket"}};
    for (auto& [k, v] : c.c.items()) entry[k] = v;
    t.settings.update(Json{{"sources", {{"zentrovia", entry}}}});
    {
      start();
      std::size_t slept = t.time.sleeps.size();
      until([&] { return t.time.sleeps.size() > slept; }, c.state);
      EXPECT_EQ(link.state(), c.state) << c.c;
      // With no connection allowed the link stays in its loop and looks at the settings again
      // after 2 seconds, so a change takes effect without a restart.
      EXPECT_EQ(t.time.sleeps.back(), 2);
      stop();
    }
    // An ordinary call, not one made by the test framework. It restores the address, the keys and
    // the delivery that this case overwrote, so the cases do not add up.
    SetUp();
  }
  EXPECT_EQ(connections(), 0);
}

TEST_F(Link, AKeyWithAWrongSecretIsRefused) {
  // The service still knows k2 by "secret-two", so the proof made with this secret does not match.
  // It has to be stored before the start, as the hello carries the proof.
  t.set_secret("k2", "not the service's");
  {
    setup();
    start();
    // A refused key costs only its own user: the link goes live on k1, and k2's refusal shows in
    // its key state, in one warning and in the status.
    until([&] { return link.state() == "live"; }, "live");
    EXPECT_EQ(link.key_state()["k2"], (Json{{"status", "refused"}, {"code", "bad_sig"}, {"text", "bad proof"}}));
    EXPECT_EQ(engine.notice_texts("warn"),
              std::vector<std::string>{"Zentrovia did not accept the key of a Zentrovia user: bad proof"});
    EXPECT_EQ(link.status()["users"][1]["reason"], "bad proof");
  }
}

TEST(LinkEndpoints, FromTheAddress) {
  struct Case {
    Json c;
    std::string ws, rest;
  } cases[] = {
      {{{"address", " svc.example.com/ "}}, "wss://svc.example.com/v0/ws", "https://svc.example.com"},
      {{{"address", "http://10.0.0.5:8080//"}}, "ws://10.0.0.5:8080/v0/ws", "http://10.0.0.5:8080"},
      {{{"address", ""}, {"url", "wss://old/ws"}, {"rest_url", "https://old/api//"}}, "wss://old/ws", "https://old/api"},
      {Json::object(), "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SignalSource::endpoints(c.c), std::make_pair(c.ws, c.rest)) << c.c;
}

TEST(LinkIdentity, BuildHeadersAndTag) {
  test::ScopedEnv env("EXECUTOR_UPDATE_KIND", std::nullopt);
  Json b = build_info();
  EXPECT_EQ(b["kind"], "source");
  EXPECT_EQ(b["os"], "linux");
  auto headers = client_headers();
  EXPECT_EQ(headers[0].second, "ZentroviaExecutor/" + b["version"].get<std::string>() + " (source; linux/" +
                                   b["arch"].get<std::string>() + ")");
  // The kind is read from the environment at each call, so the change shows in the next headers
  // without rebuilding anything. Callers here rely on fixed positions: the user agent is entry 0,
  // the kind entry 2.
  env.set("EXECUTOR_UPDATE_KIND", "windows-setup");
  EXPECT_EQ(client_headers()[2], std::make_pair(std::string("X-Executor-Kind"), std::string("windows-setup")));
  // The comparison is strict: the running version is not newer than itself.
  EXPECT_FALSE(test::SignalSourceTestPeer::newer(VERSION));
  EXPECT_FALSE(test::SignalSourceTestPeer::newer(""));
  EXPECT_TRUE(test::SignalSourceTestPeer::newer("999.0.0"));

  test::LinkEnv t;
  t.settings.update(Json{{"executor", {{"tag", std::string(50, 't')}}}});
  t.link.set_machine([] { return Json{{"public_ip", "203.0.113.7"}}; });
  Json id = t.link.identity();
  // The configured tag has 50 characters and is cut to 40.
  EXPECT_EQ(id["tag"], std::string(40, 't'));
  EXPECT_EQ(id["machine"]["public_ip"], "203.0.113.7");
  // The callback returned just the public address, so its fields are joined with those the link
  // finds itself and do not replace them.
  EXPECT_EQ(id["machine"]["kind"], "server");
}

TEST(LinkHello, ResumePointsAndFields) {
  test::LinkEnv t;
  t.configure("svc", Json::array({{{"key", "k1"}, {"client", "U1"}},
                                  {{"key", "k2"}, {"client", "U2"}},
                                  {{"key", "k3"}, {"client", "U3"}},
                                  {{"key", "k4"}, {"client", "U4"}}}),
              {{"operator", "U3"}, {"reports", false}});
  // k4 gets no secret, so the hello lists three keys and has no resume point for U4.
  for (const char* k : {"k1", "k2", "k3"}) t.set_secret(k, std::string("s-") + k);
  // For U1 the highest decided number is 7; alert 8 has no result yet and must be sent again. U2
  // has nothing decided. The row without a client counts for the operator, U3, giving 120, and the
  // row numbered 500 is left out because it came from another source.
  t.env.store.sql().x(
      "INSERT INTO alerts(id, seq, source, client, result) VALUES "
      "('a1', 1, 'zentrovia', 'U1', 'ok'), ('a7', 7, 'zentrovia', 'U1', 'ok'),"
      "('a8', 8, 'zentrovia', 'U1', NULL), ('b1', 3, 'zentrovia', 'U2', NULL),"
      "('old', 120, 'zentrovia', NULL, 'ok'), ('tv', 500, 'tv:x', 'U3', 'ok')");
  test::SignalSourceTestPeer peer(t.link);
  Json hello = peer.hello(t.link.cfg());
  // Building the hello already moves the state to "replaying", before any socket exists.
  EXPECT_EQ(t.link.state(), "replaying");
  EXPECT_EQ(hello["resume"], (Json{{"U1", {{"from_seq", 7}}}, {"U2", {{"from", "day_start"}}},
                                   {"U3", {{"from_seq", 120}}}}));
  EXPECT_EQ(hello["keys"].size(), 3u);
  EXPECT_FALSE(hello.contains("accounts"));
  std::vector<std::string> fields;
  for (auto& [k, v] : hello.items()) fields.push_back(k);
  // Json keeps the order in which fields were added, so this checks the order on the wire as well
  // as the set of fields.
  EXPECT_EQ(fields, (std::vector<std::string>{"t", "v", "executor_id", "version", "build", "drivers", "reports", "keys",
                                              "resume", "tag", "machine"}));
  const Json& auth = hello["keys"][0]["auth"];
  std::string path = "/v0/ws?executor_id=" + t.link.install_id();
  // The proof covers the method, the path with its query, the body, the time and the nonce. The
  // installation id is part of the signed path, so a hello with another id would need another
  // proof.
  EXPECT_EQ(auth["sig"], hmac_auth("s-k1", "GET", path, "", auth["ts"].get<std::string>(),
                                   auth["nonce"].get<std::string>()));
  EXPECT_NE(hello["keys"][0]["auth"]["nonce"], hello["keys"][1]["auth"]["nonce"]);
  EXPECT_TRUE(std::find(hello["drivers"].begin(), hello["drivers"].end(), "paper") != hello["drivers"].end());

  t.env.add("A1", "paper", {}, {}, {{"label", "Paper"}});
  t.env.add("A2", "paper", {}, {}, {{"enabled", 0}});
  // Without keys the hello still has both fields, as an empty list and an empty map. With reports
  // on it lists accounts, and A2 is left out because it is disabled.
  t.configure("svc", Json::array(), {{"reports", true}});
  hello = peer.hello(t.link.cfg());
  EXPECT_EQ(hello["keys"], Json::array());
  EXPECT_EQ(hello["resume"], Json::object());
  EXPECT_EQ(hello["accounts"], Json::array({{{"account_ref", "A1"}, {"broker", "paper"}, {"label", "Paper"}}}));
}

TEST(LinkHello, InstallIdIsMadeOnceAndKept) {
  test::LinkEnv t;
  t.env.store.kv().put("install_id", "");
  std::string id = t.link.install_id();
  // The id has the text form of a random UUID: 36 characters, with the version digit 4 at index
  // 14. The second call must return the stored value, since the service knows the executor by it.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(t.link.install_id(), id);
  EXPECT_EQ(t.env.store.kv().get("install_id"), id);
}

TEST(LinkHello, OperatorKeyAndSecrets) {
  test::LinkEnv t;
  // No key belongs to the operator named here, so the first key of the list stands in, and
  // secret() without an argument reads the secret of that key.
  t.configure("svc", Json::array({{{"key", "k1"}, {"client", "U1"}}, {{"key", "k2"}, {"client", "U2"}}}),
              {{"operator", "nobody"}});
  EXPECT_EQ(t.link.operator_key()["key"], "k1");
  t.set_secret("k1", "one");
  // Written around the normal way of storing secrets, so the value cannot be read back as one. The
  // lookup then yields no secret, as for the unknown k9, and does not throw.
  t.env.store.kv().put("src_secret:zentrovia:k2", "not a token");
  EXPECT_EQ(t.link.secret(), "one");
  EXPECT_EQ(t.link.secret("k2"), "");
  EXPECT_EQ(t.link.secret("k9"), "");
}

}  // namespace
}  // namespace executor

namespace executor {
namespace test_link {

// The REST side: the link's calls against the same stand-in service.
class Rest : public Link {
 protected:
  // Replaces the SetUp configuration, which also drops k3. With this delivery the websocket loop
  // opens no connection, and resync() does the fetching.
  void webhook_mode() {
    t.configure(service.address(),
                Json::array({{{"key", "k1"}, {"client", "U1"}}, {{"key", "k2"}, {"client", "U2"}}}),
                {{"delivery", "webhook"}});
  }
  Json rest_log() { return peer_log()["rest"]; }
  std::vector<Json> calls(const std::string& method, const std::string& path) {
    std::vector<Json> out;
    for (const Json& c : rest_log())
      if (c["method"] == method && c["url"].get<std::string>().starts_with(path)) out.push_back(c);
    return out;
  }
  Json kept_ack(const std::string& id, int seq) {
    return Json{{"t", "ack"}, {"seq", seq}, {"id", id}, {"result", "accepted"}, {"reason", "ok"}};
  }
};

// The service hands out two alerts a page although 500 are asked for, so five alerts take three
// requests, from the day's start, from 2 and from 4. The item of U2, numbered 99, must neither
// reach the engine nor move the position, or a3 to a5 would be skipped.
TEST_F(Rest, ReplayFetchesSignedPagesOfTheOperatorsUserThenPostsKeptAcks) {
  Json foreign{{"seq", 99}, {"msg", {{"id", "f1"}, {"client", "U2"}}}};
  setup({{"rest", {{"page", 2}, {"extra_items", {foreign}}}}});
  webhook_mode();
  // Without a welcome, the service's signing key is the pinned one.
  t.keyring.add("svc1", peer_log()["pub"], true);
  for (int i = 1; i <= 5; ++i) store_alert("U1", "a" + std::to_string(i));
  // The run returns how many alerts it handled; the foreign item is not counted.
  EXPECT_EQ(t.run(link.resync()), 5);

  std::vector<Json> gets = calls("GET", "/v0/alerts");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0]["url"], "/v0/alerts?from=day_start&limit=500");
  EXPECT_EQ(gets[1]["url"], "/v0/alerts?from_seq=2&limit=500");
  EXPECT_EQ(gets[2]["url"], "/v0/alerts?from_seq=4&limit=500");
  for (const Json& c : rest_log()) {
    EXPECT_TRUE(c["sig_ok"].get<bool>()) << c.dump();
    EXPECT_TRUE(c["order_ok"].get<bool>()) << c.dump();
    EXPECT_EQ(c["headers"]["content-type"], "application/json");
    EXPECT_EQ(c["headers"]["x-executor-id"], link.install_id());
    EXPECT_EQ(c["headers"]["x-nonce"].get<std::string>().size(), 24u);
  }
  EXPECT_EQ(gets[0]["raw"], "");

  ASSERT_EQ(engine.calls.size(), 5u);
  for (const auto& call : engine.calls) {
    EXPECT_TRUE(call.replay);
    EXPECT_TRUE(call.signature_ok);
    EXPECT_EQ(call.envelope["client"], "U1");
  }
  EXPECT_EQ(t.traffic("GET /v0/alerts").size(), 3u);
  // One incoming row is logged for each alert handled, beside one for each page request above.
  EXPECT_EQ(t.env.store.sql().q("SELECT * FROM traffic WHERE channel='rest' AND direction='in'").size(), 5u);

  // Every acknowledgement was kept (no socket) and left in one post.
  std::vector<Json> posts = calls("POST", "/v0/acks");
  ASSERT_EQ(posts.size(), 1u);
  Json body = loads(posts[0]["raw"].get<std::string>());
  ASSERT_EQ(body["acks"].size(), 5u);
  EXPECT_EQ(body["acks"][0]["id"], "a1");
  EXPECT_EQ(body["acks"][4]["client"], "U1");
  // The kept acknowledgements are let go once the service has taken the post.
  EXPECT_TRUE(link.pending_acks().empty());

  // The next run starts after the highest decided alert.
  EXPECT_EQ(t.run(link.resync()), 0);
  EXPECT_EQ(calls("GET", "/v0/alerts").back()["url"], "/v0/alerts?from_seq=5&limit=500");
}

TEST_F(Rest, AFailedAckPostKeepsTheAcksInOrder) {
  setup({{"rest", {{"fail", {{"POST /v0/acks", 503}}}}}});
  webhook_mode();
  // With no socket open the acknowledgement is kept. It goes in before the run adds its own two,
  // so it must still be first afterwards.
  t.run(link.send_ack(kept_ack("old", 7)));
  store_alert("U1", "a1");
  store_alert("U1", "a2");
  // The run reports its two alerts as usual: a failed acknowledgement post does not undo or fail
  // the fetch. It is tried once, and the acknowledgements wait for a later run.
  EXPECT_EQ(t.run(link.resync()), 2);
  ASSERT_EQ(link.pending_acks().size(), 3u);
  EXPECT_EQ(link.pending_acks()[0]["id"], "old");
  EXPECT_EQ(link.pending_acks()[1]["id"], "a1");
  EXPECT_EQ(link.pending_acks()[2]["id"], "a2");
  EXPECT_EQ(calls("POST", "/v0/acks").size(), 1u);
}

TEST_F(Rest, FailuresOfTheFetch) {
  struct Case {
    std::string name;
    Json rest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"426 with a body that is not JSON", {{"fail", {{"GET /v0/alerts", 426}}}, {"body", "<html>"}},
       "Zentrovia no longer accepts executor"},
      {"another error status", {{"fail", {{"GET /v0/alerts", 500}}}}, "HTTP 500"},
      {"pages that never move on", {{"stuck", true}}, "did not move on"},
  };
  for (const Case& c : cases) {
    setup({{"rest", c.rest}});
    webhook_mode();
    // Stored alerts outlive the setup call, so each case adds one with an id of its own and the
    // third case finds three.
    store_alert("U1", "s-" + c.name);
    t.run(link.send_ack(kept_ack("kept", 1)));
    std::string error;
    // The text is caught and searched, so a run that does not throw leaves it empty and fails the
    // check below as well.
    try {
      t.run(link.resync());
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    // A failed fetch ends the run before the post, so kept acknowledgements are neither sent nor
    // lost.
    EXPECT_TRUE(calls("POST", "/v0/acks").empty()) << c.name;
    EXPECT_FALSE(link.pending_acks().empty()) << c.name;
  }
  // The 426 is recorded although its body could not be read, and the two later failures do not
  // clear it.
  EXPECT_EQ(link.update_required()["min_version"], "");
  // The stuck page's items (the three stored so far) were handled before
  // the run ended.
  EXPECT_EQ(engine.calls.size(), 3u);
}

TEST_F(Rest, TheLoopReplaysOnlyOnWebhookDelivery) {
  setup({{"rest", {{"fail", {{"GET /v0/alerts", 426}}}, {"body", R"({"min_version": "9.9.9"})"}}}});
  task = net::spawn(t.env.io.get_executor(), link.resync_loop());
  // Three passes with websocket delivery make no REST request, and the loop goes on waiting its
  // usual time. The 426 is already scripted, so a request made too early would show as an error
  // too.
  until([&] { return t.time.sleeps.size() >= 3; }, "three idle passes");
  EXPECT_TRUE(rest_log().empty());
  EXPECT_EQ(t.time.sleeps[0], RESYNC_EVERY_S);

  // Changed while the loop runs: it looks at the delivery on each pass. The failure ends up in
  // last_error with a prefix, and the loop does not end with it.
  webhook_mode();
  until([&] { return link.last_error().starts_with("resync: "); }, "the loop's error");
  EXPECT_NE(link.last_error().find("9.9.9"), std::string::npos);
  EXPECT_EQ(link.update_required()["min_version"], "9.9.9");
  EXPECT_LE(link.last_error().size(), 200u);
}

TEST_F(Rest, KeptAcksAndProblemsLeaveWhenTheLinkGoesLive) {
  setup();
  // Raised while no socket was open: the acknowledgement and 60 problems are
  // kept, the problems only the last 50.
  t.run(link.send_ack(kept_ack("while-down", 3)));
  for (int i = 0; i < 60; ++i)
    engine.notify(Notice{.level = "warn", .text = "problem\n\t " + std::to_string(i) + "\u00a0 ", .problem = "p"});
  // A notice without a problem code is not for the service, so the count stays at 50.
  engine.notify(Notice{.level = "warn", .text = "no code"});
  ASSERT_EQ(link.pending_problems().size(), 50u);
  start();
  // Even with the socket now open, acknowledgements kept from before go by POST and not as frames.
  until([&] { return !calls("POST", "/v0/acks").empty(); }, "the kept acknowledgement");
  Json posted = loads(calls("POST", "/v0/acks")[0]["raw"].get<std::string>());
  EXPECT_EQ(posted["acks"][0]["id"], "while-down");
  EXPECT_TRUE(link.pending_acks().empty());

  // Fifty reports and two snapshot requests. The oldest ten problems were pushed out, so report 0
  // is problem 10. Runs of white space, the no-break space included, become one space and the ends
  // are trimmed.
  Json frames = received(52);
  auto reports = of_type(frames, "report");
  ASSERT_EQ(reports.size(), 50u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i]["text"], "problem " + std::to_string(i + 10));
    EXPECT_EQ(reports[i]["type"], "problem");
    EXPECT_EQ(reports[i]["code"], "p");
  }
  EXPECT_TRUE(link.pending_problems().empty());
  EXPECT_EQ(t.env.store.sql().q("SELECT * FROM traffic WHERE kind='problem' AND channel='websocket'").size(), 50u);

  // Live: a notice goes out at once, with the strategy's identity.
  t.env.store.sql().x("INSERT INTO strategies(id, source, client, remote_id) VALUES('U1:s1', 'zentrovia', 'U1', 's1')");
  std::string long_text(300, 'x');
  long_text[100] = '\n';
  engine.notify(Notice{.level = "warn", .text = long_text, .problem = "rejected", .strategy = "U1:s1",
                       .account = "acc1"});
  frames = received(53);
  Json last = frames.back();
  // The text of 300 characters is cut to 200. The lone line break at index 100 becomes one space,
  // so the characters after it keep their places.
  EXPECT_EQ(last["text"].get<std::string>().size(), 200u);
  EXPECT_EQ(last["text"].get<std::string>()[100], ' ');
  std::vector<std::string> keys;
  for (auto& [k, v] : last.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "type", "at", "text", "code", "strategy_id", "client", "account_ref"}));
  // The service gets its own id for the strategy, the remote_id "s1", and not the local "U1:s1".
  // The client is taken from the stored strategy, as the notice names none.
  EXPECT_EQ(last["strategy_id"], "s1");

  // A notice raised off the loop is handed to it.
  std::thread other([&] { peer.on_notice("notice", {{"text", "from a thread"}, {"problem", "t"}}); });
  // The thread ends before the loop runs again, so the frame can leave only through the handover
  // and is sent while received() runs the loop.
  other.join();
  frames = received(54);
  EXPECT_EQ(frames.back()["text"], "from a thread");
}

TEST_F(Rest, ReportsPickTheirChannel) {
  setup();
  Json frame{{"t", "report"}, {"type", "state"}};
  // Websocket delivery without a socket takes the report nowhere and does not fall back to REST:
  // the later count of one post covers both calls.
  EXPECT_EQ(t.run(link.send_report(frame)), "");
  webhook_mode();
  start();
  EXPECT_EQ(t.run(link.send_report(frame)), "rest");
  ASSERT_EQ(calls("POST", "/v0/reports").size(), 1u);
  EXPECT_EQ(loads(calls("POST", "/v0/reports")[0]["raw"].get<std::string>()), frame);
  // A problem posted by REST on webhook delivery, and a failed post kept.
  peer.on_notice("notice", {{"text", "t"}, {"problem", "x"}});
  until([&] { return calls("POST", "/v0/reports").size() == 2; }, "the problem post");
  setup({{"rest", {{"fail", {{"POST /v0/reports", 500}}}}}});
  // A failed report is the caller's to handle and throws. A problem notice has no caller waiting,
  // so in the same situation it is kept for later.
  EXPECT_THROW(t.run(link.send_report(frame)), std::runtime_error);
  peer.on_notice("notice", {{"text", "t"}, {"problem", "y"}});
  until([&] { return link.pending_problems().size() == 1; }, "the kept problem");
  // With problems switched off a new notice is dropped at once, while the one already kept stays.
  t.configure(service.address(), Json::array({{{"key", "k1"}, {"client", "U1"}}}),
              {{"delivery", "webhook"}, {"problems", false}});
  peer.on_notice("notice", {{"text", "t"}, {"problem", "z"}});
  EXPECT_EQ(link.pending_problems().size(), 1u);
}

TEST_F(Rest, AKeyWrittenByTheService) {
  test::ScopedEnv dev("EXECUTOR_DEV", "1");
  auto [priv, pub] = new_keypair();
  Json made = ctl("POST", "/ctl/key",
                  {{"addr", service.address() + "/"}, {"key", "k1"}, {"client", "U1"}, {"secret", "s"},
                   {"keys", {{"svc1", pub}}}});
  // A key made by the service must be readable here, with the same fields. The address was given
  // with a trailing slash and comes out without it.
  Json parsed = pairing::parse(made["key"].get<std::string>());
  EXPECT_EQ(parsed, (Json{{"address", service.address()},
                          {"key", "k1"},
                          {"client", "U1"},
                          {"secret", "s"},
                          {"keys", {{"svc1", pub}}}}));
}

}  // namespace
}  // namespace executor

namespace executor {
namespace test_link {

// A pair that does what the test scripts and records what the link asked.
struct ScriptedPair : PairPort, PeerLinkPort {
  bool is_paired = true;
  Json ready{{"ready", true}, {"why", ""}, {"logins", {{"ok", 1}, {"total", 1}}}, {"state_age_s", 0}};
  int state_seq = 0;
  bool state_fails_once = false;
  std::string idle = "";
  Json pair_cfg = Json::object();
  std::string takeover_error;
  bool hold_takeover = false;
  // Records the calls whose order or absence the tests check. paired, hello, heard, on_welcome,
  // cfg, readiness and info_frame leave no entry, so an empty list says nothing about them.
  std::vector<std::string> calls;

  bool paired() override { return is_paired; }
  // An unpaired executor returns null, and the link then leaves "pair" out of its hello.
  Json hello() override { return is_paired ? Json{{"id", "P1"}, {"role", "backup"}} : Json(); }
  void heard() override {}
  void on_welcome(const Json& p) override { active = p.value("active", false); }
  Json cfg() override { return pair_cfg; }
  Json readiness() override {
    // The age differs at each call, so the standby test shows that a new age alone does not count
    // as a change worth sending.
    ready["state_age_s"] = ready["state_age_s"].get<int>() + 5;
    return ready;
  }
  Json state_frame(bool force) override {
    calls.push_back(force ? "state_frame(force)" : "state_frame");
    if (state_fails_once) {
      // Cleared before the throw, so just one call fails. That call uses up no sequence number.
      state_fails_once = false;
      throw std::runtime_error("state failed");
    }
    return Json{{"t", "pair_state"}, {"seq", ++state_seq}, {"blob", "abcd"}};
  }
  void on_state(const Json& f) override { calls.push_back("on_state " + f.value("blob", "")); }
  void on_peer(const Json&) override { calls.push_back("on_peer"); }
  void note_role(const Json&) override { calls.push_back("note_role"); }
  void become_standby(const std::string& reason) override {
    calls.push_back("become_standby " + reason);
    active = false;
    active_since.reset();
    phase.clear();
  }
  // The reason is taken by value because the coroutine may outlive the caller's string while it is
  // held. Phase and role are set before the first suspension, so the takeover is visible while it
  // waits. After an error both stay set until become_standby clears them.
  boost::asio::awaitable<Json> takeover(std::string reason) override {
    calls.push_back("takeover " + reason);
    phase = "taking_over";
    active = true;
    while (hold_takeover) co_await net::sleep_for(0.005);
    if (!takeover_error.empty()) throw std::runtime_error(takeover_error);
    phase.clear();
    co_return Json{{"U1", {{"from_seq", 4}}}, {"U2", {{"from_seq", 0}}}};
  }
  std::string idle_reason() override {
    calls.push_back("idle_reason");
    return idle;
  }
  Json info_frame() override { return Json{{"t", "pair_info"}, {"blob", "info"}}; }
  void on_info(const Json& f) override { calls.push_back("on_info " + f.value("blob", "")); }
};

class PairLink : public Link {
 protected:
  // The link gets plain pointers to this object, one for each of its two interfaces. TearDown
  // stops the link's tasks before the fixture's members are destroyed, so the pointers stay good
  // while they are used.
  ScriptedPair pair;

  void SetUp() override {
    Link::SetUp();
    link.set_pair(&pair, &pair);
  }
  // Connects as the standby (or the active side) of the pair; the pair
  // loop beats from then on, up to `beats` when given.
  void connect(bool active, int beats = -1) {
    // A limit of 0 keeps the pair loop parked during the connection, so beats are counted from the
    // moment the role is settled. The default of -1 lifts the limit.
    t.time.beat_limit = 0;
    setup({{"welcome", {{"pair", {{"active", active}}}}}});
    start();
    until([&] { return link.state() == (active ? "live" : "standby"); }, "the pair's state");
    t.time.beat_limit = beats;
  }
  // The frames the service got, without acknowledgements and snapshots.
  std::vector<std::string> types(const Json& frames) {
    std::vector<std::string> out;
    for (const Json& f : frames)
      if (f.value("t", "") != "snapshot_req") out.push_back(f.value("t", ""));
    return out;
  }
  Json parked_frames(std::size_t n) {
    // The last beat must have passed first; its frames may still be on their way, so the count is
    // awaited as well.
    until([&] { return t.time.beats >= t.time.beat_limit; }, "the last beat");
    return received(n);
  }
};

TEST_F(PairLink, StandbyBeatsPingsDetailsAndReadinessOnChangeOrAMinute) {
  connect(false, 130);
  // 43 pings, one "pair_info", readiness at 5, 65 and 125.
  Json frames = parked_frames(47);
  std::vector<std::string> got = types(frames);
  EXPECT_EQ(std::count(got.begin(), got.end(), "ping"), 43);
  EXPECT_EQ(std::count(got.begin(), got.end(), "pair_info"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "pair_ready"), 3);
  // The details go first, then a ping at beat 3, readiness at 5 and the next ping at 6.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"pair_info", "ping", "pair_ready", "ping"}));
  std::vector<Json> ready = of_type(frames, "pair_ready");
  std::vector<std::string> keys;
  for (auto& [k, v] : ready[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "ready", "why", "logins", "state_age_s"}));
  EXPECT_EQ(of_type(frames, "pair_state").size(), 0u);
  EXPECT_EQ(peer_log()["hellos"][0]["hello"]["pair"], (Json{{"id", "P1"}, {"role", "backup"}}));
}

TEST_F(PairLink, ActiveSendsItsStateEveryOtherBeatAndAFailedBeatIsSkipped) {
  pair.state_fails_once = true;
  connect(true, 8);
  // Beat 2 fails; state at 4, 6 (after its ping) and 8; two snapshot
  // requests came first.
  Json frames = parked_frames(8);
  std::vector<std::string> got = types(frames);
  EXPECT_EQ(got, (std::vector<std::string>{"pair_info", "ping", "pair_state", "ping", "pair_state", "pair_state"}));
  // The log keeps the size of the state and not its content: the blob "abcd" is noted as 4 bytes.
  std::vector<Row> rows = t.traffic("pair_state");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(loads(rows[0]["detail"].get<std::string>()), (Json{{"bytes", 4}}));
}

TEST_F(PairLink, RoleFramesTakeoverAndRelease) {
  connect(false);
  // Relayed frames reach the pair.
  send({{"t", "pair_state"}, {"seq", 1}, {"blob", "B"}});
  send({{"t", "pair_info"}, {"blob", "I"}});
  send({{"t", "pair_role"}, {"active", true}, {"takeover", true}, {"reason", "primary_lost"}});
  Json frames;
  until([&] { return !of_type(frames = peer_log()["received"], "takeover_ready").empty(); }, "takeover_ready");
  EXPECT_EQ(of_type(frames, "takeover_ready")[0]["resume"],
            (Json{{"U1", {{"from_seq", 4}}}, {"U2", {{"from_seq", 0}}}}));
  EXPECT_EQ(link.state(), "replaying");
  // The users being replayed are those of the resume points that takeover() returned.
  EXPECT_EQ(link.replaying(), (std::set<std::string>{"U1", "U2"}));
  // The logged detail lists the two points without the names of their users, unlike the frame
  // itself.
  EXPECT_EQ(loads(t.traffic("takeover_ready")[0]["detail"].get<std::string>()),
            (Json{{"resume", {{{"from_seq", 4}}, {{"from_seq", 0}}}}}));
  EXPECT_EQ(std::vector<std::string>(pair.calls.begin(), pair.calls.begin() + 4),
            (std::vector<std::string>{"on_state B", "on_info I", "note_role", "takeover primary_lost"}));

  // The release: busy while an order works, until the wait runs out. The
  // pair loop stops beating, so only the release's waits pass.
  t.time.beat_limit = t.time.beats;
  pair.idle = "an order is working at a broker";
  pair.pair_cfg = {{"release_wait_s", "10"}};
  send({{"t", "release"}});
  until([&] { return !of_type(peer_log()["received"], "release_busy").empty(); }, "release_busy");
  EXPECT_EQ(of_type(peer_log()["received"], "release_busy")[0]["why"], "an order is working at a broker");
  // Ten simulated seconds give six looks, which fits one at the start and one every 2 seconds: 0,
  // 2, 4, 6, 8 and 10. The limit is given as text and still read as a number.
  EXPECT_EQ(std::count(pair.calls.begin(), pair.calls.end(), "idle_reason"), 6);
  EXPECT_TRUE(pair.active);

  // Nothing pending: the last state, standby, "released".
  pair.idle = "";
  send({{"t", "release"}});
  until([&] { return !of_type(peer_log()["received"], "released").empty(); }, "released");
  frames = peer_log()["received"];
  std::vector<std::string> got = types(frames);
  auto released = std::find(got.begin(), got.end(), "released");
  // The state frame comes directly before "released", so the other side holds the latest state
  // when it takes the role back. Stepping back one is possible because "pair_info" was sent long
  // before.
  EXPECT_EQ(*(released - 1), "pair_state");
  EXPECT_EQ(pair.calls.back(), "become_standby primary_back");
  EXPECT_EQ(link.state(), "standby");
  EXPECT_EQ(t.traffic("released").size(), 1u);

  // A release on a standby, or with a wait that is no number, sends nothing.
  send({{"t", "release"}});
  pair.active = true;
  pair.pair_cfg = {{"release_wait_s", "soon"}};
  send({{"t", "release"}});
  // Serves as a marker: frames arrive in order, so once the role has changed the link has read
  // both releases before it.
  send({{"t", "pair_role"}, {"active", false}});
  until([&] { return !pair.active; }, "standby again");
  EXPECT_EQ(of_type(peer_log()["received"], "released").size(), 1u);
  EXPECT_EQ(of_type(peer_log()["received"], "release_busy").size(), 1u);
}

TEST_F(PairLink, AFailedTakeover) {
  connect(false);
  pair.takeover_error = std::string(400, 'e');
  send({{"t", "pair_role"}, {"active", true}, {"takeover", true}});
  until([&] { return !link.last_error().empty(); }, "the error");
  // The message is cut as a whole: the lead-in has 20 characters, so 180 of the 400 remain for a
  // total of 200. The urgent notice has its own limit of 300.
  EXPECT_EQ(link.last_error(), "taking over failed: " + std::string(180, 'e'));
  std::vector<std::string> urgent = engine.notice_texts("urgent");
  ASSERT_EQ(urgent.size(), 1u);
  EXPECT_EQ(urgent[0].size(), 300u);
  EXPECT_EQ(engine.notices.back().problem, "pair_takeover_failed");
  // The pair goes back to standby after the failure, though the link's state still reads "taking
  // over", and no "takeover_ready" is sent.
  EXPECT_FALSE(pair.active);
  EXPECT_EQ(pair.phase, "");
  EXPECT_EQ(link.state(), "taking over");
  EXPECT_TRUE(of_type(peer_log()["received"], "takeover_ready").empty());
}

TEST_F(PairLink, ATakeoverWhoseSocketWasReplacedSaysNothing) {
  connect(false);
  pair.hold_takeover = true;
  send({{"t", "pair_role"}, {"active", true}, {"takeover", true}});
  until([&] { return pair.phase == "taking_over"; }, "the takeover");
  // The new script makes the next welcome name this side active. It is in place before the close,
  // so the reconnection gets it while the old takeover is still held.
  setup({{"welcome", {{"pair", {{"active", true}}}}}});
  close(1000);
  until_connections(1);  // counted afresh since the setup
  pair.hold_takeover = false;
  until([&] { return pair.phase.empty(); }, "the takeover's end");
  // Something that must not happen cannot be waited for, so the loop runs a little longer in real
  // time to let a late frame arrive before its absence is checked.
  t.run(net::sleep_for(0.1));
  EXPECT_TRUE(of_type(peer_log()["received"], "takeover_ready").empty());
  EXPECT_TRUE(pair.active);
}

TEST_F(PairLink, ASingleExecutorIgnoresPairFrames) {
  pair.is_paired = false;
  setup();
  start();
  until([&] { return link.state() == "live"; }, "live");
  send({{"t", "pair_state"}, {"blob", "B"}});
  send({{"t", "release"}});
  send({{"t", "pair_role"}, {"active", false}});
  // This alert comes after the pair frames on the same connection, so when the engine has it those
  // frames were already read and the empty call list means they were ignored.
  store_alert("U1", "after");
  until([&] { return engine.calls.size() == 1; }, "the alert after");
  EXPECT_TRUE(pair.calls.empty());
  EXPECT_EQ(link.state(), "live");
  EXPECT_FALSE(peer_log()["hellos"][0]["hello"].contains("pair"));
}

}  // namespace
}  // namespace executor
