// The outbound broker call path against a fake broker over HTTPS: gates,
// paper routing, the live switch, pacing of order calls, 429 resends, the
// reply as drivers see it, and the traffic capture.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "executor/accounts/accounts.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/paper/paper_exchange.h"
#include "executor/core/log.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"
#include "tests/support/accounts_env.h"
#include "tests/support/accounts_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/fake_broker.h"
#include "tests/support/nginx.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_accounts_send {

using test::LogCapture;

using test::FakeBroker;
using test::Received;
using test::Reply;

// Both sentences are compared whole with what LiveBlocked carries, so any change to the gateway's
// wording has to be repeated here.
const std::string LIVE_OFF = "Broker access is switched off on this executor (EXECUTOR_ALLOW_LIVE=0 is set; remove it).";
const std::string PAPER_ACCOUNT = "This is the paper account: its orders are simulated, never sent to a broker.";

// Reads the monotonic clock, so a gap between two readings stays right when the wall clock is
// adjusted. Only differences between readings mean anything.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Replies in script order (then `standing`), noting when each request came.
struct Script {
  // Held while the handler takes a reply and notes the time, so requests handled at the same
  // moment neither share a scripted reply nor lose an arrival.
  std::mutex mu;
  std::deque<Reply> replies;
  // Given to every request once the queue is empty. A test that scripts two replies and causes
  // three requests therefore gets this one third.
  Reply standing = Reply::json({{"order_id", "B1"}});
  std::vector<double> arrivals;

  // The returned handler keeps a pointer to this Script, so the Script must stay in place and
  // outlive the broker that calls it.
  FakeBroker::Handler handler() {
    return [this](const Received&) {
      std::lock_guard lock(mu);
      arrivals.push_back(seconds_now());
      if (replies.empty()) return standing;
      Reply r = replies.front();
      replies.pop_front();
      return r;
    };
  }
};


// One call as the recorder was told of it. For a call that got no reply, resp is empty and error
// holds the reason; for an answered one, error is empty.
struct Captured {
  std::string ref;
  std::string url;
  std::optional<Response> resp;
  double ms;
  bool ordering;
  std::string error;
};

// Stores what the gateway reports, in order. Setting open to false makes on() answer no, after
// which further calls must leave the list unchanged.
struct TestRecorder : CallRecorder {
  bool open = true;
  std::vector<Captured> calls;
  bool on() override { return open; }
  void rest(const std::string& ref, const Request& req, const std::optional<Response>& resp, double ms,
            bool ordering, const std::string& error) override {
    calls.push_back({ref, req.url, resp, ms, ordering, error});
  }
};

class Send : public ::testing::Test {
 protected:
  // Sets up three accounts: A may send 10 orders a second, S only 1, and P is on paper. The fake
  // broker starts with a single route, POST /orders, so a read gets 404 unless the test adds a
  // route for it.
  void SetUp() override {
    auto& d = test::install_test_driver("testbroker", "Test Broker", fake.origin());
    d.rules.orders_per_sec = 10;
    auto& slow = test::install_test_driver("slowbroker", "Slow Broker", fake.origin());
    slow.rules.orders_per_sec = 1;
    env.add("A", "testbroker", Json::object(), Json::object(), {{"client_code", "ab1"}});
    env.add("S", "slowbroker");
    env.add("P", "paper");
    fake.on("POST", "/orders", script.handler());
  }

  // The name travels in the body field "n", where order_names() finds it again. That is how a test
  // tells otherwise equal orders apart.
  Request order(const std::string& name = "o") const {
    Request r{"POST", fake.origin() + "/orders"};
    r.json = Json{{"n", name}};
    return r;
  }
  Request read(const std::string& path = "/orders") const { return Request{"GET", fake.origin() + path}; }
  static Request paper(const std::string& ref, const std::string& method, const std::string& path) {
    Request r{method, "paper://" + path, {{"X-Paper-Account", ref}}};
    if (path == "place") r.json = Json{{"inst_key", "NSE|X|EQ"}, {"side", "buy"}, {"qty", 1}, {"price", "100"}};
    return r;
  }

  // Runs the loop until this one call is done. What the gateway throws comes out here, which is
  // why the tests can wrap this in try or EXPECT_THROW.
  Response call(const std::string& ref, Request req, bool ordering = false, bool urgent = false) {
    return env.run(env.gateway.send(ref, std::move(req), ordering, urgent));
  }

  // Runs order calls side by side; each must succeed.
  void run_together(std::vector<awaitable<Response>> calls) {
    // All calls are spawned before the first is waited for; waiting for each in turn would send
    // them one by one, and they would never compete for the limiter.
    std::vector<net::Task> tasks;
    for (auto& c : calls)
      tasks.push_back(net::spawn(env.io.get_executor(), [](awaitable<Response> c) -> awaitable<void> {
        // The call is a parameter and not a capture, because a coroutine keeps its parameters
        // alive across suspension, while the captures would go with the temporary lambda.
        co_await std::move(c);
      }(std::move(c))));
    // The task handles are passed by copy, so the originals can still be asked for their errors
    // once all have finished.
    env.run([](std::vector<net::Task> ts) -> awaitable<void> {
      for (auto& t : ts) co_await t.wait();
    }(tasks));
    for (auto& t : tasks) EXPECT_EQ(t.error(), nullptr);
  }

  // Names of the orders in the sequence the broker lists its requests. Reads are skipped, since
  // they have no JSON body to parse.
  std::vector<std::string> order_names() const {
    std::vector<std::string> names;
    for (const auto& r : fake.requests())
      if (r.method == "POST") names.push_back(loads(r.body)["n"].get<std::string>());
    return names;
  }

  // Clears the live switch for each test, so a value in the developer's own environment has no
  // influence. Tests that need it off put a second ScopedEnv on top.
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::TempDir tmp;
  // Members are destroyed in reverse order, so the broker goes before the script its handler
  // points into. It also needs tmp before it, and env needs the broker's CA file.
  Script script;
  FakeBroker fake{tmp.path()};
  test::AccountsEnv env{fake.ca_file().string()};
  test::AccountsTestPeer peer{env.parts};
};

// ---------------------------------------------------------------- pacing

TEST_F(Send, ElevenOrderCallsAtTenASecond) {
  // With a limit of 10, calls c0 to c9 fit into one window and c10 has to wait, so first and last
  // arrival lie at least a second apart.
  std::vector<awaitable<Response>> calls;
  for (int i = 0; i < 11; ++i) calls.push_back(env.gateway.send("A", order("c" + std::to_string(i)), true));
  run_together(std::move(calls));
  ASSERT_EQ(script.arrivals.size(), 11u);
  std::sort(script.arrivals.begin(), script.arrivals.end());
  // The eleventh may start only one window after the first call ended.
  EXPECT_GE(script.arrivals[10] - script.arrivals[0], 1.0);
  EXPECT_EQ(env.gateway.limiter("A").per_sec(), 10);
  EXPECT_EQ(env.gateway.limiter("A").inflight(), 0);
}

// At one order a second, "first" takes the only place and the other two wait. "urgent" was queued
// last but must leave before "ordinary".
TEST_F(Send, UrgentOrderCallsOvertakeWaitingOnes) {
  LogCapture logs;
  std::vector<awaitable<Response>> calls;
  calls.push_back(env.gateway.send("S", order("first"), true));
  calls.push_back(env.gateway.send("S", order("ordinary"), true));
  calls.push_back(env.gateway.send("S", order("urgent"), true, true));
  run_together(std::move(calls));
  EXPECT_EQ(order_names(), (std::vector<std::string>{"first", "urgent", "ordinary"}));
  auto held = logs.messages("INFO");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held[0], "S: order call held back to stay within 1 orders a second for this login");
}

// Accounts with the same broker and client code share one limiter. "ab1" and " AB1 " both become
// the key "testbroker:AB1", as blanks and case are dropped; B has no client code and is keyed by
// its own name.
TEST_F(Send, OneLimiterPerBrokerLogin) {
  env.add("A2", "testbroker", Json::object(), Json::object(), {{"client_code", " AB1 "}});
  env.add("B", "testbroker");
  EXPECT_EQ(&env.gateway.limiter("A"), &env.gateway.limiter("A2"));
  EXPECT_NE(&env.gateway.limiter("A"), &env.gateway.limiter("B"));
  EXPECT_TRUE(peer.limiters().contains("testbroker:AB1"));
  EXPECT_TRUE(peer.limiters().contains("B"));
}

// ---------------------------------------------------------------- 429

TEST_F(Send, OrderCallAnswered429ThreeTimesReturnsTheLastReply) {
  LogCapture logs;
  // Exactly three refusals are scripted. A fourth attempt would get the standing reply with status
  // 200, so the 429 checked below also proves that the gateway gave up after three.
  for (int i = 1; i <= 3; ++i) script.replies.push_back(Reply::json({{"try", i}}, 429));
  Request req = order();
  // The query string is there to show that the log leaves it out: call_text below ends at /orders.
  req.url += "?session=s1";
  Response r = call("A", req, true);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json, Json({{"try", 3}}));
  ASSERT_EQ(script.arrivals.size(), 3u);
  // The pause doubles, 1 s and then 2 s, so this test takes at least three seconds.
  EXPECT_GE(script.arrivals[1] - script.arrivals[0], 1.0);
  EXPECT_GE(script.arrivals[2] - script.arrivals[1], 2.0);
  std::string call_text = "POST " + fake.origin() + "/orders";
  EXPECT_EQ(logs.messages("WARNING"),
            (std::vector<std::string>{
                "A: the broker answered " + call_text + " with 429 Too Many Requests; sending it again in 1 s",
                "A: the broker answered " + call_text + " with 429 Too Many Requests; sending it again in 2 s"}));
  RateLimiter& lim = env.gateway.limiter("A");
  // The last 429 is handed back to the caller, yet the limiter stays slowed for a while, which
  // affects later orders on the same login.
  EXPECT_GT(lim.slow_until(), lim.now());
  EXPECT_EQ(lim.inflight(), 0);
}

TEST_F(Send, OrderCallAnswered429TwiceThenAcceptedReturnsTheAcceptance) {
  script.replies = {Reply::json({{"try", 1}}, 429), Reply::json({{"try", 2}}, 429)};
  Response r = call("A", order(), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, Json({{"order_id", "B1"}}));
  EXPECT_EQ(script.arrivals.size(), 3u);
}

// Reads are not sent again and do not pass through the limiter: one request goes out and no
// limiter is even created.
TEST_F(Send, ReadAnswered429ComesBackAtOnce) {
  fake.on("GET", "/orders", Reply::json({{"error", "slow down"}}, 429));
  Response r = call("A", read());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_TRUE(peer.limiters().empty());
}

// ---------------------------------------------------------------- gates

TEST_F(Send, LiveSwitchOffRefusesEveryRealCall) {
  // The blanks are deliberate: the switch must count as off with spaces around the 0.
  test::ScopedEnv off(LIVE_ENV, " 0 ");
  for (bool ordering : {false, true}) {
    try {
      call("A", ordering ? order() : read(), ordering);
      ADD_FAILURE() << "sent with the live switch off";
    } catch (const LiveBlocked& e) {
      EXPECT_EQ(e.what(), LIVE_OFF);
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Send, AnAddressTheClientRefusesIsABrokerErrorInWords) {
  // An empty sentence means the same text as in the first case. The first literal is split after
  // \xbc because a hex escape takes in every hex digit that follows, and the "c" of "cher" is one.
  const std::pair<std::string, std::string> cases[] = {
      {"https://b\xc3\xbc" "cher.example/x",
       "Test Broker was not called: its address has letters outside ASCII (a host in other letters is written in its "
       "xn-- form)."},
      {"https://api.example/\xc3\xa4", ""},
      {"wss://feed.example/x", "Test Broker was not called: the request address is not a valid http or https URL."},
  };
  for (const auto& [url, sentence] : cases) {
    SCOPED_TRACE(url);
    try {
      call("A", Request{"GET", url});
      ADD_FAILURE() << "sent";
    } catch (const BrokerError& e) {
      EXPECT_EQ(e.what(), sentence.empty() ? cases[0].second : sentence);
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Send, PaperCallsAreAnsweredInProcessEvenWithTheSwitchOff) {
  test::ScopedEnv off(LIVE_ENV, "0");
  // The recorder is on, so its empty list below shows that simulated calls are left out of the
  // capture, just as they create no limiter.
  TestRecorder rec;
  env.gateway.set_recorder(&rec);
  Response placed = call("P", paper("P", "POST", "place"), true);
  EXPECT_EQ(placed.status, 200);
  ASSERT_TRUE(placed.json && placed.json->contains("order_id"));
  Response book = call("P", paper("P", "GET", "orders"));
  EXPECT_EQ(book.status, 200);
  ASSERT_TRUE(book.json);
  const Json& orders = book.json->at("orders");
  EXPECT_TRUE(std::any_of(orders.begin(), orders.end(), [&](const Json& o) { return o["id"] == placed.json->at("order_id"); }));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(peer.limiters().empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Send, OrderGateStopsOrderCallsButNotReads) {
  // The gate returns the reason for refusing, and an empty string lets orders through. The reason
  // is given without capital or full stop; the gateway adds both, as the expected sentence shows.
  env.gateway.set_order_gate(
      [] { return std::string("this executor is on standby: the other executor of the pair is the active one"); });
  const std::string want = "This executor is on standby: the other executor of the pair is the active one.";
  // The gate holds for simulated orders as well as real ones, so both kinds are tried.
  for (const Request& req : {order(), paper("P", "POST", "place")}) {
    try {
      call(req.url.starts_with("paper") ? "P" : "A", req, true);
      ADD_FAILURE() << "order call went out through a closed gate";
    } catch (const LiveBlocked& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
  EXPECT_EQ(call("A", read()).status, 404);  // reached the broker, which has no such route
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].method, "GET");

  env.gateway.set_order_gate([] { return std::string(); });
  EXPECT_EQ(call("A", order(), true).status, 200);
}

TEST_F(Send, RealOrderCallsForThePaperAccountOrAMissingOneAreRefused) {
  // An unknown account gets the same refusal as the paper account, so a real order with a wrong
  // reference cannot slip out.
  for (const char* ref : {"P", "ghost"}) {
    try {
      call(ref, order(), true);
      ADD_FAILURE() << ref;
    } catch (const LiveBlocked& e) {
      EXPECT_EQ(e.what(), PAPER_ACCOUNT);
    }
  }
  EXPECT_TRUE(fake.requests().empty());
  fake.on("GET", "/funds", Reply::json({{"available", 1}}));
  EXPECT_EQ(call("P", read("/funds")).status, 200);  // a read is sent
}

TEST_F(Send, SimulatedOrderCallsOnlyForPaperAccounts) {
  struct Case {
    std::string ref;
    std::string error;
  };
  for (const Case& c : {Case{"ghost", "Account ghost does not exist on this executor, so its order call was not sent."},
                        Case{"A", "Account A is not a paper account, so a simulated order call for it was refused."}}) {
    try {
      call(c.ref, paper(c.ref, "POST", "place"), true);
      ADD_FAILURE() << c.ref;
    } catch (const BrokerError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // The exchange is shared by the whole process, so its lock is held while looking. A null
    // result means that the refused order left no entry for this account.
    std::lock_guard lock(brokers::EXCHANGE.lock);
    EXPECT_EQ(brokers::EXCHANGE.orders.find(c.ref), nullptr);
  }
}

TEST_F(Send, OrderCallForABrokerWithoutDriverIsRefusedWithASentence) {
  env.add("X", "nodriver");
  const std::string want =
      "Account X uses the broker \"nodriver\", which has no driver on this executor, so its order call was not sent.";
  try {
    call("X", order(), true);
    ADD_FAILURE() << "sent";
  } catch (const BrokerError& e) {
    EXPECT_EQ(e.what(), want);
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(peer.limiters().empty());
  // Asking for the limiter of an account that does not exist throws instead of creating one.
  EXPECT_THROW(env.gateway.limiter("ghost"), BrokerError);
}

// ---------------------------------------------------------------- the exchange

TEST_F(Send, RequestGoesOutAsBuiltToTheOverriddenHost) {
  brokers::kit::override_host("https://api.broker.example", fake.origin());
  fake.on("PUT", "/orders/7", Reply::json({{"ok", true}}));
  Request req = brokers::kit::Req("PUT", "https://api.broker.example/orders/7")
                    .header("X-Api-Key", "k1")
                    .param("variety", "regular")
                    .form("qty", 5);
  Response r = call("A", req);
  // The override is not part of the fixture and would carry over into later tests. It is cleared
  // before the assertions because a failing ASSERT leaves the test at once.
  brokers::kit::clear_host_overrides();
  EXPECT_EQ(r.status, 200);
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  // Parameters end up in the query and form fields in the body, with the number 5 written as text.
  EXPECT_EQ(got[0].target, "/orders/7?variety=regular");
  EXPECT_EQ(got[0].body, "qty=5");
  EXPECT_EQ(find_header(got[0].headers, "X-Api-Key"), "k1");
}

TEST_F(Send, RepliesReachTheDriverAsTheyCame) {
  fake.on("GET", "/moved", Reply{302, {{"Location", "/elsewhere"}}, ""});
  // The text has 3000 characters in 6000 bytes. A limit of 4000 characters would keep it whole, so
  // the expected cut shows that bytes are counted; it falls after the 2000th é and splits none.
  std::string accented;
  for (int i = 0; i < 3000; ++i) accented += "\xc3\xa9";  // é: two bytes, one character
  fake.on("GET", "/big", Reply::text(accented));
  fake.on("GET", "/empty", Reply::text(""));
  fake.on("GET", "/down", Reply::json({{"error", "maintenance"}}, 503));

  Response moved = call("A", read("/moved"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "/elsewhere");
  EXPECT_EQ(fake.requests().size(), 1u);  // not followed

  Response big = call("A", read("/big"));
  EXPECT_EQ(big.json, std::nullopt);
  EXPECT_EQ(big.text, accented.substr(0, 4000));

  Response empty = call("A", read("/empty"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json, std::nullopt);
  EXPECT_EQ(empty.text, "");

  Response down = call("A", read("/down"));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.json, Json({{"error", "maintenance"}}));
  for (const auto& [name, value] : down.headers) EXPECT_EQ(name, to_lower(name));
}

TEST(SendToRealServer, RepeatedHeadersAreFoldedUnderLowerCaseNames) {
  test::TempDir tmp;
  // A real server is used to send X-Rep as two separate header lines. They must arrive as one
  // entry, with the values joined in the order sent.
  test::Nginx nginx(tmp.path(), {R"(location /rep {
      default_type application/json;
      add_header X-Rep a;
      add_header X-Rep b;
      return 200 '{"ok": 1}';
    })"});
  test::AccountsEnv env;
  env.add("A", "testbroker");
  Response r = env.run(env.gateway.send("A", Request{"GET", nginx.url("/rep")}));
  EXPECT_EQ(r.json, Json({{"ok", 1}}));
  EXPECT_EQ(r.header("x-rep"), "a, b");
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "x-rep"; }), 1);
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(Send, TimedOutOrderCallRaisesOnceAndFreesItsSlot) {
  // The handler sleeps for 3 s while the request below allows 1 s, so the reply always comes too
  // late.
  fake.on("POST", "/slow", [](const Received&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return Reply::json({{"order_id", "late"}});
  });
  call("A", read("/warm"));
  Request req{"POST", fake.origin() + "/slow"};
  req.timeout = 1.0;
  try {
    call("A", req, true);
    ADD_FAILURE() << "no time-out";
  } catch (const net::TransportError& e) {
    EXPECT_EQ(e.type_name(), "Timeout");
  }
  // On a loaded machine the time-out can strike before the request is out;
  // either way the order call is never sent a second time.
  fake.wait_requests(3, 4);
  auto got = fake.requests();
  EXPECT_LE(std::count_if(got.begin(), got.end(), [](const Received& r) { return r.target == "/slow"; }), 1);
  RateLimiter& lim = env.gateway.limiter("A");
  EXPECT_EQ(lim.inflight(), 0);
  // The slot is free again, but the call still counts in the limiter's window: the broker may have
  // received the order, so it uses up its share of the rate.
  EXPECT_EQ(test::AccountsTestPeer::window(lim).size(), 1u);
}

TEST_F(Send, UnreachableBrokerIsATransportError) {
  // Nothing is expected to listen on a port just found free, so the connection itself fails. This
  // differs from a time-out, where the request may already be out.
  Request req{"GET", "https://127.0.0.1:" + std::to_string(test::free_port()) + "/orders"};
  EXPECT_THROW(call("A", req), net::ConnectError);
  req.method = "POST";
  EXPECT_THROW(call("A", req, true), net::ConnectError);
  EXPECT_EQ(env.gateway.limiter("A").inflight(), 0);
}

// ---------------------------------------------------------------- capture

TEST_F(Send, CapturedOnceWithTheReplyOrTheError) {
  TestRecorder rec;
  env.gateway.set_recorder(&rec);
  call("A", order(), true);
  Request dead{"GET", "https://127.0.0.1:" + std::to_string(test::free_port()) + "/x"};
  EXPECT_THROW(call("A", dead), net::TransportError);
  call("P", paper("P", "GET", "orders"));

  // Three calls were made but only two are recorded, since the paper one is left out. The failed
  // call is recorded once too, with its error in place of a reply.
  ASSERT_EQ(rec.calls.size(), 2u);
  const Captured& ok = rec.calls[0];
  EXPECT_EQ(ok.ref, "A");
  ASSERT_TRUE(ok.resp);
  EXPECT_EQ(ok.resp->json, Json({{"order_id", "B1"}}));
  EXPECT_TRUE(ok.ordering);
  EXPECT_EQ(ok.error, "");
  EXPECT_GT(ok.ms, 0.0);

  const Captured& failed = rec.calls[1];
  EXPECT_EQ(failed.resp, std::nullopt);
  EXPECT_FALSE(failed.ordering);
  EXPECT_TRUE(failed.error.starts_with("ConnectError: ")) << failed.error;
  // The type name alone is not enough; some detail must follow it.
  EXPECT_GT(failed.error.size(), std::string("ConnectError: ").size());

  rec.open = false;
  call("A", order(), true);
  EXPECT_EQ(rec.calls.size(), 2u);
}

// ---------------------------------------------------------------- reply summary

TEST(ReplyOf, SummarisesOneReply) {
  // The query holds a token, and the summary's "call" must end before the question mark so that it
  // never shows.
  Request req{"GET", "https://api.broker.example/user/profile?token=s3cret&x=1"};
  struct Case {
    std::optional<Json> json;
    std::string text;
    Json body;
  };
  std::string long_text(5000, 'x');
  // The body is the parsed JSON if there is any, otherwise the text cut to 4000 bytes. The empty
  // array checks that parsed but empty JSON still counts as JSON and does not become the string
  // "[]".
  for (const Case& c : {Case{Json{{"a", 1}}, "{\"a\": 1}", Json{{"a", 1}}},
                        Case{Json::array(), "[]", Json::array()},
                        Case{std::nullopt, "plain words", "plain words"},
                        Case{std::nullopt, "", ""},
                        Case{std::nullopt, long_text, std::string(4000, 'x')}}) {
    Response resp{401, c.json, c.text, {}};
    Json s = _reply_of(req, resp);
    EXPECT_EQ(s.dump(), Json({{"call", "GET https://api.broker.example/user/profile"}, {"status", 401}, {"body", c.body}}).dump());
  }
}

}  // namespace
}  // namespace executor
