// Live accounts against a fake broker: what each answer to the place call
// leaves on the row (accepted, refused, 5xx, time-out, dropped connection),
// an entry refused on one of two accounts, sells waiting for the buys, the
// book-read gap, and a process killed during the quote or the place call and
// started again on the same data.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "executor/accounts/live_switch.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/store/sql/sql.h"
#include "tests/support/broker_venue.h"
#include "tests/support/engine_env.h"
#include "tests/support/engine_peer.h"
#include "tests/support/fake_broker.h"

namespace executor {
namespace test_journal_live {

namespace fs = std::filesystem;
using test::Received;
using test::Reply;

const Instrument CALL("NFO", "NIFTY", "CE", "2026-03-26", "22000", 75);
const Instrument PUT("NFO", "NIFTY", "PE", "2026-03-26", "22000", 75);
const std::string BROKER = "testbroker";

// The test broker with a short place time-out and the average price and
// message of its book entries.
struct LiveDriver : test::TestDriver {
  using TestDriver::TestDriver;
  Request place(const brokers::Account& acct, const Order& order, const brokers::MasterRow& sym) const override {
    Request r = TestDriver::place(acct, order, sym);
    r.timeout = 0.5;
    return r;
  }
  std::vector<OrderState> parse_order_book(const Response& resp) const override {
    std::vector<OrderState> out = TestDriver::parse_order_book(resp);
    const Json& data = reader::list_at(brokers::body(resp), "data");
    for (std::size_t i = 0; i < out.size() && i < data.size(); ++i) {
      out[i].avg_price = dec(data[i].value("avg", Json()));
      out[i].message = data[i].value("message", "");
    }
    return out;
  }
};

LiveDriver& install_live(const std::string& origin, double gap = 0) {
  auto d = std::make_unique<LiveDriver>(BROKER, "Test broker", origin);
  d->masters = {origin + "/master.csv"};
  d->book_min_gap_s = gap;
  LiveDriver& out = *d;
  brokers::install_driver(BROKER, std::move(d));
  return out;
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The venue of these tests: the two contracts, and the book showing every
// order filled from a given read on.
class Venue : public test::Venue {
 public:
  explicit Venue(const test::TempDir& dir)
      : test::Venue(dir, {{CALL.key(), "NIFTYCE", "T1", "E1", 75, dec("0.05"), 0},
                          {PUT.key(), "NIFTYPE", "T2", "E2", 75, dec("0.05"), 0}}) {
    placing = [this](const Json& order) {
      if (order["side"] == "sell") reads_at_sell = reads;
    };
    reading = [this] {
      if (complete_after >= 0 && reads > complete_after)
        for (Json& e : book) e.update({{"status", "complete"}, {"filled", e["qty"]}, {"avg", "100.5"}});
    };
  }

  int complete_after = -1;  // from this many reads on, every order shows filled
  int reads_at_sell = -1;
};

// An engine with two live accounts (L1, L2) on the venue.
struct LiveRig {
  explicit LiveRig(double gap = 0) {
    install_live(venue.fake.origin(), gap);
    env.add_strategy("s1", Json{{"code", "ABCD"}});
    env.acc_env.add("L1", BROKER, Json::object(), Json{{"access_token", "t1"}});
    env.acc_env.add("L2", BROKER, Json::object(), Json{{"access_token", "t2"}});
    env.record();
  }
  std::vector<OrderRow> journal(const std::string& acct, std::vector<Planned> planned, const std::string& alert = "a1") {
    return env.placement().journal(alert, env.engine.registry().strategy("s1"), acct, planned, "NRML");
  }
  OrderRow row(const std::string& ref) {
    return OrderRow::from_row(*env.store.sql().one("SELECT * FROM orders WHERE order_ref=?", {ref}));
  }

  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::TempDir dir;
  Venue venue{dir};
  test::EngineEnv env;
};

Planned entry(const Instrument& inst = CALL, Side side = Side::buy) {
  return Planned{inst, side, 75, Purpose::open, Json{{"price", 100}}};
}

TEST(LivePlacing, EachAnswerToThePlaceCallLeavesItsStatusAndTheOrderIsSentOnce) {
  struct Case {
    std::string name;
    Venue::Place place;
    std::string status, message;  // right after placing
    std::string level, problem;   // of the placing notice ("" for none)
    bool found_later;             // a later read finds it by its tag
  };
  const std::string label = CALL.label();
  const std::vector<Case> cases = {
      {"accepted", Venue::accept, "open", R"({"ref": {"price": 100}})", "", "", false},
      {"refused", [](test::Venue&, const Received&) { return Reply::json({{"message", "Insufficient margin"}}, 400); },
       // Told once, by the entry's rejection: the group placed nothing.
       "rejected", "Insufficient margin", "error", "entry_rejected", false},
      // A server failure may still have reached the exchange: the read
      // right after the call finds it by its tag.
      {"5xx",
       [](test::Venue& v, const Received& r) {
         v.take(r);
         return Reply::json({{"message", "gateway busy"}}, 503);
       },
       "open", "no clear reply: gateway busy", "warn", "", false},
      {"time-out",
       [](test::Venue& v, const Received& r) {
         v.take(r);
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         return Reply::json({{"order_id", "late"}});
       },
       "unknown", "no reply: ", "", "", true},
      {"dropped connection",
       [](test::Venue& v, const Received& r) -> Reply {
         v.take(r);
         throw std::runtime_error("the broker hangs up");
       },
       "unknown", "no reply: ", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    rig.venue.place = c.place;
    auto rows = rig.journal("L1", {entry()});
    rig.env.run(rig.env.placement().execute_group(rows[0].group_id));
    OrderRow r = rig.row(rows[0].order_ref);
    EXPECT_EQ(text(r.status), c.status);
    EXPECT_EQ(r.message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(r.price, "102.55");  // ask 100.5 plus 2 %, rounded up to the tick
    auto notices = rig.env.rec.of("notice");
    if (c.level.empty()) {
      EXPECT_TRUE(notices.empty()) << dumps(Json(notices));
    } else {
      ASSERT_EQ(notices.size(), 1u) << dumps(Json(notices));
      EXPECT_EQ(notices[0]["level"], c.level);
      EXPECT_EQ(notices[0]["problem"], c.problem.empty() ? Json() : Json(c.problem));
    }
    if (c.found_later) {
      EXPECT_EQ(rig.venue.count("GET", "/orders"), 0u);  // no read after a call without reply
      EXPECT_NE(rig.env.run(rig.env.engine.tracking().read_and_apply("L1")), nullptr);
      EXPECT_EQ(rig.row(rows[0].order_ref).status, OrderStatus::open);
      EXPECT_EQ(rig.row(rows[0].order_ref).broker_order_id, "B1");
    }
    EXPECT_EQ(rig.venue.count("POST", "/orders"), 1u);
  }
}

TEST(LivePlacing, AnEntryRefusedOnOneOfTwoAccountsLeavesTheAlertTraded) {
  LiveRig rig;
  rig.venue.place = [](test::Venue& v, const Received& r) {
    for (const auto& [k, val] : r.headers)
      if (k == "Authorization" && val == "Bearer t2") return Reply::json({{"message", "Insufficient  margin\n"}}, 400);
    return Venue::accept(v, r);
  };
  Json accounts = Json::array({Json{{"account", "L1"}, {"strategy", "s1"}, {"result", "traded"}},
                               Json{{"account", "L2"}, {"strategy", "s1"}, {"result", "traded"}}});
  rig.env.store.sql().upsert("alerts",
                             Json{{"id", "a1"},
                                  {"seq", 5},
                                  {"source", "zentrovia"},
                                  {"result", "traded"},
                                  {"reason", "ok"},
                                  {"detail", dumps(Json{{"accounts", accounts}})}},
                             "id");
  for (const std::string acct : {"L1", "L2"}) {
    auto rows = rig.journal(acct, {entry()});
    rig.env.run(rig.env.placement().execute_group(rows[0].group_id));
  }
  auto alert = *rig.env.store.sql().one("SELECT * FROM alerts WHERE id='a1'");
  EXPECT_EQ(alert["result"], "traded");
  EXPECT_EQ(alert["reason"], "ok");
  Json detail = loads(alert["detail"].get<std::string>());
  EXPECT_EQ(detail["accounts"][0]["result"], "traded");
  EXPECT_EQ(detail["accounts"][1],
            (Json{{"account", "L2"}, {"strategy", "s1"}, {"result", "rejected"}, {"reason", "broker_rejected"},
                  {"text", "Insufficient margin"}}));
  ASSERT_EQ(rig.env.rec.acks.size(), 1u);
  EXPECT_EQ(rig.env.rec.acks[0].second,
            (Json{{"t", "ack_update"}, {"seq", 5}, {"id", "a1"}, {"account", "L2"}, {"result", "rejected"},
                  {"reason", "broker_rejected"}, {"text", "Insufficient margin"}, {"alert_result", "traded"}}));
}

// A refused entry's notice is held while its group is placed: given when
// another entry went out, left to the entry's rejection when none did. The
// signal service hears of each refusal either way.
TEST(LivePlacing, ARefusedEntryIsToldOnceWhetherOrNotItsGroupPlacedAnother) {
  struct Case {
    std::string name;
    int refused;  // of the group's two place calls, the first ones refused
    std::vector<std::string> problems, reports_only;
  };
  const std::vector<Case> cases = {
      {"one of two refused", 1, {"broker_rejected"}, {}},
      {"both refused", 2, {"entry_rejected"}, {"broker_rejected", "broker_rejected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    auto calls = std::make_shared<int>(0);
    rig.venue.place = [calls, refused = c.refused](test::Venue& v, const Received& r) {
      if (++*calls <= refused) return Reply::json({{"message", "Insufficient margin"}}, 400);
      return Venue::accept(v, r);
    };
    auto rows = rig.journal("L1", {entry(CALL), entry(PUT)});
    rig.env.run(rig.env.placement().execute_group(rows[0].group_id));
    std::vector<std::string> problems;
    for (const Json& n : rig.env.rec.of("notice")) problems.push_back(reader::text_or_empty(&n["problem"]));
    EXPECT_EQ(problems, c.problems);
    std::vector<std::string> reports;
    for (const Json& n : rig.env.rec.of("problem_report")) {
      reports.push_back(reader::text_or_empty(&n["problem"]));
      EXPECT_EQ(n["account"], "L1");
      EXPECT_NE(reader::text_or_empty(&n["text"]).find("Insufficient margin"), std::string::npos) << n;
    }
    EXPECT_EQ(reports, c.reports_only);
  }
}

TEST(LivePlacing, SellsWaitUntilTheBuysAreFinalUnlessTheWaitIsOff) {
  struct Case {
    double wait_s;
    int reads_at_sell;  // order-book reads made before the sell went out
  };
  // The buy's own read after its acknowledgement is the first; the book
  // shows it filled from the third read on.
  for (const Case c : {Case{5, 3}, Case{0, 1}}) {
    SCOPED_TRACE(c.wait_s);
    LiveRig rig;
    rig.venue.complete_after = 2;
    rig.env.set(Json{{"timing", Json{{"buys_first_wait_s", c.wait_s}}}});
    auto rows = rig.journal("L1", {entry(PUT, Side::sell), entry(CALL, Side::buy)});
    rig.env.run(rig.env.placement().execute_group(rows[0].group_id));
    EXPECT_EQ(rig.venue.reads_at_sell, c.reads_at_sell);
    auto posts = rig.venue.fake.requests();
    std::vector<std::string> sides;
    for (const Received& r : posts)
      if (r.method == "POST" && r.path() == "/orders") sides.push_back(loads(r.body)["side"]);
    EXPECT_EQ(sides, (std::vector<std::string>{"buy", "sell"}));
  }
}

TEST(BookReads, ReadsOfOneAccountKeepTheBrokersGapFromTheEndOfTheLastRead) {
  LiveRig rig(1.1);
  Engine& engine = rig.env.engine;
  auto timed = [&] {
    const double t0 = seconds_now();
    rig.env.run(engine.tracking().read_and_apply("L1", true));
    return seconds_now() - t0;
  };
  EXPECT_LT(timed(), 1.1);  // the first read never waits
  rig.env.mono_s += 0.4;
  EXPECT_GE(timed(), 0.7);
  rig.env.mono_s += 2;
  EXPECT_LT(timed(), 0.7);
  // A failed read counts for the gap as well.
  rig.venue.fake.then("GET", "/orders", Reply::text("down", 500));
  rig.env.mono_s += 2;
  timed();
  EXPECT_FALSE(engine.tracking().book_read("L1").value().ok);
  rig.env.mono_s += 0.4;
  EXPECT_GE(timed(), 0.7);
  EXPECT_TRUE(engine.tracking().book_read("L1").value().ok);
}

// ---- a process killed in the middle of placing

// Set in the child process the crash tests start.
constexpr const char* CRASH_DIR = "ZEXEC_CRASH_DIR";
constexpr const char* CRASH_ORIGIN = "ZEXEC_CRASH_ORIGIN";
constexpr const char* CRASH_GROUP = "ZEXEC_CRASH_GROUP";
constexpr const char* CRASH_NOW = "ZEXEC_CRASH_NOW";

// The engine of a crash test, run only as that test's child process: it
// places one group on the data folder it is given until the broker kills it.
TEST(CrashChild, DISABLED_PlacesTheGroupUntilKilled) {
  const char* dir = std::getenv(CRASH_DIR);
  ASSERT_NE(dir, nullptr) << "runs only as the child of the crash tests";
  install_live(std::getenv(CRASH_ORIGIN));
  const double now = std::stod(std::getenv(CRASH_NOW));
  boost::asio::io_context io;
  Store store((fs::path(dir) / "executor.db").string());
  Vault vault(dir);
  Settings settings(store);
  AccountOwners owners(store, vault, settings);
  AccountParts parts(store, owners, io.get_executor());
  owners.wall.set([now] { return now; });
  Clock clock([now] { return now; });
  KeyRing keyring;
  const TradingAccounts engine_accounts{owners.rows,   owners.roles,  owners.sessions, owners.drivers,
                                        parts.gateway, parts.masters, parts.reads,     brokers::paper_venue()};
  Engine engine(store, settings, clock, keyring, engine_accounts, io.get_executor());
  test::run(io, engine.placement().execute_group(std::getenv(CRASH_GROUP)));
  ADD_FAILURE() << "the broker did not stop this process";
}

class Crash : public ::testing::Test {
 protected:
  // The broker kills the running child when `path` is called; `booked`:
  // a place request reaches the book first.
  void kill_on(const std::string& path, bool booked) {
    rig.venue.fake.on("POST", path, [this, booked](const Received& r) {
      for (int i = 0; i < 1000 && victim == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (booked) {
        std::lock_guard lock(rig.venue.mu);
        rig.venue.take(r);
      }
      if (victim > 0) ::kill(victim, SIGKILL);
      return Reply::json({{"detail", "killed"}}, 500);
    });
  }

  // Journals one entry and places it in a child process on the same data.
  OrderRow run_child() {
    auto rows = rig.journal("L1", {entry()});
    const fs::path log = rig.dir.path() / "child.log";
    test::ScopedEnv vars;
    vars.set(CRASH_DIR, rig.env.acc_env.dir.str())
        .set(CRASH_ORIGIN, rig.venue.fake.origin())
        .set(CRASH_GROUP, rows[0].group_id)
        .set(CRASH_NOW, fmt::format("{}", rig.env.time.seconds));
    test::Process child({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                         "--gtest_filter=CrashChild.DISABLED_PlacesTheGroupUntilKilled"},
                        log);
    victim = child.pid();
    EXPECT_EQ(child.wait_exit(120), -SIGKILL) << test::read_file(log);
    victim = 0;
    return rows[0];
  }

  LiveRig rig;
  std::atomic<int> victim{0};
};

TEST_F(Crash, KilledOnTheQuoteTheOrderFailsAtRestartAndIsNeverSent) {
  kill_on("/quote", false);
  OrderRow sent = run_child();
  EXPECT_EQ(rig.row(sent.order_ref).status, OrderStatus::new_);

  EXPECT_EQ(rig.env.engine.placement().resume_orders(), 1);
  rig.env.run(rig.env.engine.placement().tasks().join());
  OrderRow r = rig.row(sent.order_ref);
  EXPECT_EQ(r.status, OrderStatus::failed);
  EXPECT_EQ(r.message, "not placed: the executor stopped before sending it");
  auto notices = rig.env.rec.of("notice");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0]["level"], "warn");
  EXPECT_EQ(notices[0]["problem"], "order_failed");
  EXPECT_TRUE(reader::counts(rig.env.store.kv().get("group_done:" + sent.group_id, false)));
  EXPECT_EQ(rig.venue.count("POST", "/orders"), 0u);
}

TEST_F(Crash, KilledOnThePlaceCallTheOrderIsLookedForByTagAndNeverSentAgain) {
  struct Case {
    bool booked;  // the broker took the order before the process died
    std::string status, message;
  };
  const std::vector<Case> cases = {
      {true, "open", "no reply: the executor stopped during the call"},
      {false, "failed", "not found in the broker's order book 3 minutes after it was sent"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    kill_on("/orders", c.booked);
    OrderRow sent = run_child();
    ASSERT_EQ(rig.row(sent.order_ref).status, OrderStatus::sent);

    Engine engine(rig.env.store, rig.env.settings, rig.env.clock, rig.env.keyring, rig.env.engine_accounts,
                  rig.env.acc_env.io.get_executor());
    test::EnginePeer(engine).placement().set_mono([this] { return rig.env.mono_s; });
    EXPECT_EQ(engine.placement().resume_orders(), 1);
    EXPECT_EQ(rig.row(sent.order_ref).status, OrderStatus::unknown);
    rig.env.run(engine.tracking().read_and_apply("L1"));
    rig.env.time.advance(181);
    rig.env.run(engine.tracking().read_and_apply("L1"));
    rig.env.run(engine.placement().tasks().join());
    OrderRow r = rig.row(sent.order_ref);
    EXPECT_EQ(text(r.status), c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.broker_order_id, c.booked ? "B1" : "");
    rig.venue.book = Json::array();
  }
  EXPECT_EQ(rig.venue.count("POST", "/orders"), 2u);  // one per case, from the killed child
}

}  // namespace
}  // namespace executor
