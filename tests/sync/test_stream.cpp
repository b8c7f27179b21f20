// Order-update streams against the fake broker's websocket route.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "executor/accounts/recorder.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "tests/support/node_peer.h"
#include "tests/sync/stream_env.h"

namespace executor::test {
namespace sync_test_stream {

// Runs order-update streams over real local websockets and checks how frames, refusals, closes and
// silence turn into stream state, journal rows and book reads. The driver's url decides where a
// stream connects: to the fake broker for upgrades and simple frames, or to a Node process for
// closes, odd frames and unanswered pings. Some tests let step() start the stream through the
// scheduler; others spawn stream("S") on a BookSync of their own, whose wait function records or
// holds the pauses between attempts. Those must end the coroutine before their local BookSync is
// destroyed.
TEST_F(Stream, AnOrderFrameGivesOneBookReadAtTheNextStep) {
  fake.on_ws("/ws");
  driver->url = fake.ws_origin() + "/ws";
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << inside.streams()["S"].dump();
  step();  // serves the connection's nudge
  const int before = engine.polls_of("S");
  fake.ws_push(R"({"type": "order", "id": "1"})");
  ASSERT_TRUE(until([&] { return inside.streams()["S"].value("events", 0) == 1; }));
  // The frame has been counted, yet it only leaves a nudge behind; the read itself belongs to the
  // scheduler's step.
  EXPECT_EQ(engine.polls_of("S"), before) << "nothing read before the step";
  step();
  // A second step would show a further read if the nudge had not been used up by the first.
  step();
  EXPECT_EQ(engine.polls_of("S"), before + 1);
  auto rows = journal("S");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]["status"], "connected");
}

TEST_F(Stream, NoDescriptionParksUnavailable) {
  // The driver has no url at this point, so there is nothing to connect to and the stream parks
  // instead of retrying.
  step();
  ASSERT_TRUE(until([&] { return status() == "unavailable"; }));
  EXPECT_EQ(inside.streams()["S"]["reason"], "this login has no websocket details; polling instead");
  EXPECT_TRUE(inside.parked().contains("S"));
}

TEST_F(Stream, ARefusedUpgradeParksOrEndsTheLogin) {
  fake.on("GET", "/ws", Reply::json({{"message", "Websocket not enabled for this app."}}, 403));
  driver->url = fake.ws_origin() + "/ws";

  driver->stream_refused_hint = "Only paid apps have it";
  driver->postback = true;
  // A 403 alone doesn't tell a bad login from a missing websocket permission; the last book read
  // decides. As it succeeded, the login is kept and only the stream is parked.
  engine.reads["S"] = {{"ok", true}};  // REST still answers
  step();
  ASSERT_TRUE(until([&] { return status() == "unavailable"; })) << inside.streams()["S"].dump();
  // The broker's own full stop is dropped inside the brackets, and the driver's hint follows as a
  // sentence of its own.
  EXPECT_EQ(inside.streams()["S"]["reason"],
            "the broker didn't allow its websocket for this login (Websocket not enabled for this app). Only paid apps "
            "have it; polling instead");
  EXPECT_TRUE(reader::counts(env.store.kv().get("nows:S"))) << "postbacks are the way to hear of fills now";
  auto rows = journal("S");
  EXPECT_EQ(loads(rows.back()["detail"].get<std::string>()),
            Json({{"error", "server rejected WebSocket connection: HTTP 403"},
                  {"broker", "Websocket not enabled for this app."}}));
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("S"))["status"], "valid");

  // The park has to go first, or the next step would not try the websocket again.
  sync.reopen("S");
  // "timed out" is no login error in itself, so the expiry below comes from the refused upgrade
  // together with a failed read, not from the read alone.
  engine.reads["S"] = {{"ok", false}, {"error", "timed out"}};
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << inside.streams()["S"].dump();
  EXPECT_EQ(inside.streams()["S"]["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("S"))["status"], "expired");
}

TEST_F(Stream, AuthFailedFrameRefusesTheLogin) {
  // Here the upgrade succeeds and the refusal arrives as a frame; it ends the login just as a
  // refused upgrade can.
  fake.on_ws("/ws", {"auth_failed"});
  driver->url = fake.ws_origin() + "/ws";
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; }));
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("S"))["status"], "expired");
}

TEST_F(Stream, FailuresBackOffAndAStableConnectionResetsTheWaits) {
  std::vector<double> waits;
  BookSync s = sync_with([&](double w) -> boost::asio::awaitable<void> {
    waits.push_back(w);
    // The first ten waits end at once, so the attempts follow each other quickly; the eleventh
    // holds the loop still while the results are checked.
    co_await net::sleep_for(waits.size() < 11 ? 0.0 : 3600);
  });
  BookSyncTestPeer in_s{s};
  fake.on("GET", "/gone", Reply::text("no", 404));
  driver->url = fake.ws_origin() + "/gone?token=tok-secret-1";
  driver->secrets = {"tok-secret-1"};
  int fetches = 0;
  driver->on_fetch = [&] {
    // Moving the clock during the attempt makes it last STABLE_S. That length alone resets the
    // waits, although the upgrade still gets a 404.
    if (++fetches == 10) now += sync::STABLE_S;  // the 10th attempt lasts a minute
  };
  auto t = net::spawn(env.io.get_executor(), in_s.stream("S"));
  ASSERT_TRUE(until([&] { return waits.size() == 11; }));
  // Nine failures climb from 1 to 60 s and stay there; after the long tenth attempt the waits
  // start over with 1 and 2, and the reason below names that last 2 s.
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 5, 5, 10, 10, 30, 60, 60, 1, 2}));
  EXPECT_EQ(in_s.streams()["S"]["status"], "down");
  EXPECT_EQ(in_s.streams()["S"]["reason"], "server rejected WebSocket connection: HTTP 404; retrying in 2 s");
  // The token is part of the url, so an error text that quoted the url would carry it into the
  // journal.
  for (const auto& r : journal("S")) EXPECT_EQ(r["detail"].get<std::string>().find("tok-secret"), std::string::npos);
  // The coroutine works on s and its wait function writes to waits, both locals of this test, so
  // it must be over before they go.
  end(s, t);
}

TEST_F(Stream, CancellingAConnectedStreamWritesNothing) {
  fake.on_ws("/ws");
  driver->url = fake.ws_origin() + "/ws";
  std::vector<double> waits;
  BookSync s = sync_with([&](double w) -> boost::asio::awaitable<void> {
    waits.push_back(w);
    co_await net::sleep_for(3600);
  });
  BookSyncTestPeer in_s{s};
  auto t = net::spawn(env.io.get_executor(), in_s.stream("S"));
  ASSERT_TRUE(until([&] { return s.live("S"); }));
  const auto before = journal("S").size();
  t.cancel();
  ASSERT_TRUE(until([&] { return t.done(); }));
  // A cancelled stream leaves its last state and the journal alone; it is the scheduler that
  // writes "off" with a reason when it stops a task.
  EXPECT_EQ(journal("S").size(), before);
  EXPECT_EQ(in_s.streams()["S"]["status"], "connected");
}

}  // namespace
}  // namespace executor::test

namespace executor::test {
namespace sync_test_stream {

TEST_F(Stream, APeerThatStopsAnsweringPingsGoesStaleAndReconnects) {
  NodePeer peer("ws_peer.js");
  // The driver keeps a wss address while the connection goes to the local peer without TLS.
  brokers::kit::override_host("wss://stream.example", "ws://127.0.0.1:" + std::to_string(peer.port()));
  driver->url = "wss://stream.example/silent";
  driver->ping_every = 1;
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; }, 10)) << peer.output();
  // Silence shows in two stages: first the account is in doubt and no longer counts as live, so it
  // is polled faster, and only after the second missed ping is the connection dropped.
  ASSERT_TRUE(until([&] { return inside.doubt().contains("S"); }, 10));
  EXPECT_FALSE(sync.live("S"));
  ASSERT_TRUE(until([&] { return status() == "down"; }, 15));
  EXPECT_EQ(inside.streams()["S"]["stale"], 1);
  EXPECT_EQ(inside.streams()["S"]["reason"], "the broker stopped answering pings (2 missed); retrying in 1 s");
  // The journal says "stale" where the state says "down", which keeps a silent peer apart from
  // other lost connections.
  EXPECT_EQ(journal("S").back()["status"], "stale");
  ASSERT_TRUE(until([&] { return status() == "connected"; }, 10)) << "reconnected after the wait";
  EXPECT_EQ(inside.streams()["S"]["reconnects"], 1);
  // The override isn't tied to the fixture's objects, so it is removed here to keep it from later
  // tests.
  brokers::kit::clear_host_overrides();
}

}  // namespace
}  // namespace executor::test

namespace executor::test {
namespace sync_test_stream {

TEST_F(Stream, AConnectionTheBrokerClosesIsRetried) {
  NodePeer peer("ws_peer.js");
  struct Case {
    const char* path;
    const char* reason;
  };
  // A close code is named in the reason unless it is 1000, the normal closure; the peer's own
  // text, "bye", is left out.
  const std::vector<Case> cases = {
      {"/close?code=4001&reason=bye", "closed by the broker (4001); retrying in 1 s"},
      {"/close?code=1000", "closed by the broker; retrying in 1 s"},
  };
  for (const auto& c : cases) {
    std::vector<double> waits;
    BookSync s = sync_with([&](double w) -> boost::asio::awaitable<void> {
      waits.push_back(w);
      // The long wait keeps the stream at "down", so no second connection can change the reason or
      // the reconnect count before they are checked.
      co_await net::sleep_for(3600);
    });
    BookSyncTestPeer in_s{s};
    driver->url = "ws://127.0.0.1:" + std::to_string(peer.port()) + c.path;
    auto t = net::spawn(env.io.get_executor(), in_s.stream("S"));
    ASSERT_TRUE(until([&] {
      return in_s.streams().contains("S") && in_s.streams()["S"].value("status", "") == "down";
    })) << c.path;
    EXPECT_EQ(in_s.streams()["S"]["reason"], c.reason);
    EXPECT_EQ(in_s.streams()["S"]["reconnects"], 0);
    end(s, t);
  }
}

}  // namespace
}  // namespace executor::test

namespace executor::test {
namespace sync_test_stream {

TEST_F(Stream, FramesGoToTheDriverAsTheyCameAndOnesTheClientRefusesEndTheConnection) {
  NodePeer peer("ws_peer.js");
  struct Case {
    const char* frames;
    std::vector<std::string> seen;
    const char* reason;  // the start of the "down" reason; null: still connected
  };
  const std::string order = R"({"type": "order"})";
  // Binary and empty frames reach the driver like any other. After invalid UTF-8 or an oversized
  // message the connection ends, so the second order in those cases is never seen.
  const std::vector<Case> cases = {
      {"binary,empty,order", {"<bytes 2>", "", order}, nullptr},
      {"order,bad-utf8,order", {order}, "The websocket connection was lost"},
      {"order,big,order", {order}, "The server sent a websocket message over the size limit.; retrying in 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    // The driver is shared by the cases, so what it saw in the last one must be cleared before the
    // counts are compared.
    driver->seen.clear();
    BookSync s = sync_with([](double) -> boost::asio::awaitable<void> { co_await net::sleep_for(3600); });
    BookSyncTestPeer in_s{s};
    driver->url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/frames?f=" + c.frames;
    auto t = net::spawn(env.io.get_executor(), in_s.stream("S"));
    const auto settled = [&] {
      const std::string st = in_s.streams().contains("S") ? in_s.streams()["S"].value("status", "") : "";
      // Both parts are needed: a stream is connected before its frames have arrived, and the first
      // order is seen before the connection goes down.
      return driver->seen.size() == c.seen.size() && (c.reason ? st == "down" : st == "connected");
    };
    ASSERT_TRUE(until(settled)) << in_s.streams()["S"].dump();
    // One in each case: binary and empty frames don't count, and neither does the order behind a
    // refused frame.
    EXPECT_EQ(in_s.streams()["S"]["events"], 1);
    std::vector<std::string> seen;
    for (const auto& [m, event] : driver->seen) seen.push_back(m);
    EXPECT_EQ(seen, c.seen);
    if (c.reason) {
      EXPECT_TRUE(in_s.streams()["S"]["reason"].get<std::string>().starts_with(c.reason)) << in_s.streams()["S"];
    }
    end(s, t);
  }
}

TEST_F(Stream, MessagesFromTheWsPeerAreCapturedAndEmptyFramesAreNot) {
  NodePeer peer("ws_peer.js");
  Recorder rec(env.settings, env.dir.str(), &env.rows);
  env.gateway.set_recorder(&rec);
  rec.set(1);
  driver->url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/frames?f=order,empty,binary";
  step();
  // The driver sees three frames, while the capture below holds two; the difference is the empty
  // one.
  ASSERT_TRUE(until([&] { return driver->seen.size() == 3; })) << inside.streams()["S"].dump();
  // The gateway holds a plain pointer to rec, which is destroyed at the end of this test, before
  // the fixture's gateway.
  env.gateway.set_recorder(nullptr);
  std::ifstream in(std::filesystem::path(rec.dir) / now_ist().date_str() / "streamer-S.jsonl");
  std::vector<Json> got;
  for (std::string line; std::getline(in, line);)  // book reads are captured beside them
    if (Json l = loads(line); l["type"] == "ws") got.push_back(std::move(l));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["kind"], "order");
  EXPECT_TRUE(got[0]["event"].is_null());
  EXPECT_EQ(got[0]["msg"], (Json{{"type", "order"}}));
  EXPECT_EQ(got[1]["kind"], "other");
  // Bytes that aren't text can't be put into a JSON line as they are, so they are stored as base64
  // along with their length.
  EXPECT_EQ(got[1]["msg"], (Json{{"binary_b64", "gAE="}, {"len", 2}}));
}

TEST_F(Stream, APeerPausedWithSigstopGoesStaleAndReconnectsOnceResumed) {
  NodePeer peer("ws_peer.js");
  driver->url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/echo";
  driver->ping_every = 1;
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << peer.output();
  // Declared after peer, so it is destroyed first and wakes the process even when an ASSERT leaves
  // the test early; a stopped process would not act on an ordinary termination signal.
  struct Resume {
    NodePeer& peer;
    ~Resume() { peer.signal(SIGCONT); }
  } resume{peer};
  // A stopped process keeps its socket open, so no close or error arrives and only the missing
  // pongs can reveal it.
  ASSERT_TRUE(peer.signal(SIGSTOP));
  ASSERT_TRUE(until([&] { return status() == "down"; }, 45)) << inside.streams()["S"].dump();
  EXPECT_EQ(inside.streams()["S"]["reason"], "the broker stopped answering pings (2 missed); retrying in 1 s");
  EXPECT_EQ(inside.streams()["S"]["stale"], 1);
  EXPECT_EQ(journal("S").back()["status"], "stale");
  ASSERT_TRUE(peer.signal(SIGCONT));
  ASSERT_TRUE(until([&] { return status() == "connected"; }, 45)) << inside.streams()["S"].dump();
  // Only a completed connection raises this count, so attempts that failed while the peer was
  // stopped don't show in it.
  EXPECT_EQ(inside.streams()["S"]["reconnects"], 1);
}

}  // namespace
}  // namespace executor::test

namespace executor::test {
namespace sync_test_stream {

TEST_F(Stream, TheBrokersWordsComeFromTheRefusalBodyHoweverItLooks) {
  const std::string padding(400, 'x');
  struct Case {
    std::string body;
    std::string words;
  };
  // The opening of the first body is 13 characters long, so 107 of the padding make up the 120.
  // Invalid bytes each become a replacement character, and an empty message falls back to the
  // whole body. The second literal is split because a hex escape would otherwise take in the "f"
  // that follows.
  const std::vector<Case> cases = {
      // cut at 300 bytes, the rest is no JSON: the text itself, cut to 120 characters
      {R"({"padding": ")" + padding + R"(", "message": "late"})", R"({"padding": ")" + padding.substr(0, 107)},
      {"\xff\xfe" "forbidden here", "\xef\xbf\xbd\xef\xbf\xbd" "forbidden here"},
      {"Forbidden.", "Forbidden."},
      {R"({"message": ""})", R"({"message": ""})"},
      {R"({"message": "No websocket for tok-secret-1."})", "No websocket for ***."},
  };
  driver->url = fake.ws_origin() + "/ws";
  driver->secrets = {"tok-secret-1"};
  // With a successful last read the 403 counts as a missing permission, so each case ends as
  // "unavailable" and the login survives for the next.
  engine.reads["S"] = {{"ok", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.on("GET", "/ws", Reply::text(c.body, 403));
    // The case before left the stream parked. Reopening lets the step connect again and also drops
    // the old state, so the wait below can't be met by the previous "unavailable".
    sync.reopen("S");
    step();
    ASSERT_TRUE(until([&] { return status() == "unavailable"; })) << inside.streams()["S"].dump();
    const Json detail = loads(journal("S").back()["detail"].get<std::string>());
    EXPECT_EQ(detail["broker"], c.words);
    // The journal keeps the broker's words with their full stop; only the reason shown for the
    // stream trims it.
    EXPECT_EQ(inside.streams()["S"]["reason"], "the broker didn't allow its websocket for this login (" +
                                               std::string(trim_end_view(c.words, ".")) + "); polling instead");
  }
}

}  // namespace
}  // namespace executor::test
