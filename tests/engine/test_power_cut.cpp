// A power cut at every sync of the order path and between syncs. The test
// alerts (one at a time and ten at once) and a TradingView alert on paper, a basket and an exit on a live
// broker run on a store whose file layer records every write; each cut
// leaves what the disk would keep, and a restart on it must find a sound
// file, every alert its sender was told was taken with that decision, every
// order the broker got marked sent and every fill the dashboard had shown,
// send nothing again, and agree with the broker's book once it has read it.
// A second day sends a test alert and a TradingView alert through the web
// routes of a real Core, whose answers are what their senders were told,
// then a refused test alert and the TradingView alert again (a duplicate).
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "executor/accounts/live_switch.h"
#include "executor/api/app.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/server/entry.h"
#include "executor/sources/signal_source.h"
#include "executor/sources/source_engine.h"
#include "executor/sources/test_alerts.h"
#include "executor/sources/tradingview.h"
#include "executor/store/sql/sql.h"
#include "tests/support/app_serving.h"
#include "tests/support/broker_venue.h"
#include "tests/support/engine_env.h"
#include "tests/support/power_cut.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_power_cut {

namespace fs = std::filesystem;

const Instrument CALL("NFO", "NIFTY", "CE", "2026-03-26", "22000", 75);
const Instrument PUT("NFO", "NIFTY", "PE", "2026-03-26", "22000", 75);
const Json FUT = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2026-03-26"}, {"lot_size", 75}};
const std::string BROKER = "cutbroker";
const std::string TV_SECRET = "a secret of the test hook";

// What the sender had been told and the broker had booked at one moment,
// and the fills the dashboard had shown by then.
struct Witness {
  std::size_t moment = 0;
  std::vector<std::pair<std::string, std::string>> told;  // (alert id, result)
  Json book = Json::array();
  std::vector<Row> shown;  // fills rows: order_ref, qty, price
  std::vector<Row> journalled;  // traffic rows of calls answered without a decision row: rowid, status
};

class Witnesses {
 public:
  // `book`: what the live broker has booked now (an empty list without one).
  explicit Witnesses(std::function<Json()> book) : book_(std::move(book)) {}
  void tell(const std::string& id, const std::string& result) {
    std::lock_guard guard(mu_);
    told_.emplace_back(id, result);
  }
  void note(std::size_t moment) {
    Json book = book_();
    std::lock_guard guard(mu_);
    seen_.push_back({moment, told_, std::move(book), shown_, journalled_});
  }
  // A call whose sender was answered with only its traffic row to keep
  // (a duplicate alert writes no decision): that row, the store's last.
  void journal(Store& store, std::size_t moment) {
    std::optional<Row> last = store.sql().one("SELECT rowid AS n, status FROM traffic ORDER BY rowid DESC LIMIT 1");
    {
      std::lock_guard guard(mu_);
      if (last) journalled_.push_back(std::move(*last));
    }
    note(moment);
  }
  // The fills the dashboard shows now, read from the store between the
  // day's steps; known from `moment` on.
  void show(Store& store, std::size_t moment) {
    std::vector<Row> fills = store.sql().q("SELECT order_ref, qty, price FROM fills ORDER BY rowid");
    {
      std::lock_guard guard(mu_);
      shown_ = std::move(fills);
    }
    note(moment);
  }
  // The latest witness no later than `moment`: what was known by then.
  Witness at(std::size_t moment) {
    std::lock_guard guard(mu_);
    Witness best;
    for (const Witness& w : seen_)
      if (w.moment <= moment && w.moment >= best.moment) best = w;
    return best;
  }

 private:
  std::function<Json()> book_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> told_;
  std::vector<Row> shown_;
  std::vector<Row> journalled_;
  std::vector<Witness> seen_;
};

// The engine as the sources see it, keeping the id of the last alert it decided.
class Noting : public EngineSource {
 public:
  using EngineSource::EngineSource;
  boost::asio::awaitable<Json> on_message(Json envelope, Json seq, std::string source, bool replay, bool trusted,
                                          WithAnswer with_answer) override {
    last_id = reader::text_or_empty(reader::member(envelope, "id"));
    auto deciding = EngineSource::on_message(std::move(envelope), std::move(seq), std::move(source), replay, trusted,
                                             std::move(with_answer));
    co_return co_await std::move(deciding);
  }
  std::string last_id;
};

void install_broker(const std::string& origin) {
  auto d = std::make_unique<test::TestDriver>(BROKER, "Cut broker", origin);
  d->masters = {origin + "/master.csv"};
  brokers::install_driver(BROKER, std::move(d));
}

Json leg(const Instrument& inst, const std::string& side) {
  return Json{{"inst", inst.to_dict()}, {"side", side}, {"qty", 75}, {"ref", {{"price", 100}}}};
}

// Decides one alert with the route's own rows, as the test route does, and
// notes what its sender was told once it is told.
boost::asio::awaitable<void> decide_and_tell(Noting& source, Witnesses& witnesses, test::EngineEnv& env, Json alert) {
  const std::string id = alert["id"];
  auto rows = [&env, id](const Json& ack) {
    env.store.audit("ui", "test_alert", Json{{"id", id}});
    TrafficFields row;
    row.alert_id = id;
    row.status = reader::text_or_empty(reader::member(ack, "result"));
    env.store.traffic("ui", "in", "test", row);
  };
  // Built apart from the co_await: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto deciding = source.on_message(std::move(alert), nullptr, "test", false, true, rows);
  const Json ack = co_await std::move(deciding);
  witnesses.tell(id, ack["result"]);
}

// Reads the live account's book until its fills are booked: the test
// broker gives no average price, for which a fill waits FILL_AVG_WAIT_S.
void fill_live(test::EngineEnv& env) {
  env.run(env.engine.tracking().read_and_apply("L1", true));
  env.mono_s += FILL_AVG_WAIT_S;
  env.run(env.engine.tracking().read_and_apply("L1", true));
  env.run(env.engine.placement().tasks().join());
}

// The day of orders every cut is taken from, run once on the recording layer.
struct Day {
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::TempDir dir;
  test::Venue venue{dir, {{CALL.key(), "NIFTYCE", "T1", "E1", 75, dec("0.05"), 0},
                          {PUT.key(), "NIFTYPE", "T2", "E2", 75, dec("0.05"), 0}}};
  test::PowerCut power;
  Witnesses witnesses{[this] {
    std::lock_guard guard(venue.mu);
    return venue.book;
  }};
  std::size_t start = 0;
  test::TempDir folder;  // the data folder's other files (the vault's key)
  double ended = 0;      // the clock at the day's end
  std::size_t alerts = 0, baskets = 0;  // sent in the day

  Day() {
    // The broker fills every order by the next read of its book.
    venue.reading = [this] {
      for (Json& e : venue.book) e.update({{"status", "complete"}, {"filled", e["qty"]}, {"avg", "100.5"}});
    };
    install_broker(venue.fake.origin());
    auto opening = power.opening();
    test::EngineEnv env;
    opening.reset();
    env.add_paper("P1");
    env.acc_env.add("L1", BROKER, Json::object(), Json{{"access_token", "t1"}}, Json{{"session_day", "2026-03-02"}});
    env.add_strategy("basket", Json{{"settings", {{"accounts", Json::array({Json{{"account_ref", "L1"}}})}}}});
    env.record("test");
    Noting source(env.engine);
    TradingViewSource tv(source, env.store, env.clock);
    tv.save(Json{{"id", "tv1"}, {"secret", TV_SECRET}, {"tickers", {{"NIFTY1!", {{"inst", FUT}}}}}});
    env.run(env.engine.placement().tasks().join());

    power.watch([this](std::size_t moment) { witnesses.note(moment); });
    start = power.moment();
    witnesses.note(start);
    const TimeOfDay close = source.contract_close(FUT, env.clock.local_now().astimezone(IST).date());
    auto test_alert_of = [&](const std::string& kind, std::int64_t target) {
      TestAlert a;
      a.kind = kind;
      a.inst = FUT;
      a.side = kind == "exit" ? "sell" : "buy";
      a.target_lots = target;
      a.bid = "100";
      a.ask = "100.5";
      const Json alert = test_alert(a, env.clock.local_now(), close);
      const std::string id = alert["id"];
      // The route's own rows ride in the decision's commit.
      auto rows = [&](const Json& ack) {
        env.store.audit("ui", "test_alert", Json{{"id", id}});
        TrafficFields row;
        row.alert_id = id;
        row.status = reader::text_or_empty(reader::member(ack, "result"));
        env.store.traffic("ui", "in", "test", row);
      };
      const Json ack = env.run(source.on_message(alert, nullptr, "test", false, true, rows));
      witnesses.tell(id, ack["result"]);
      ++alerts;
      env.run(env.engine.placement().tasks().join());
      witnesses.show(env.store, power.moment());
    };
    // Alerts that come together: each decided in turn, their commits made
    // durable together before any sender is told, and their orders placed
    // and filled in between.
    auto at_once = [&](int n) {
      std::vector<Json> batch;
      for (int i = 0; i < n; ++i) {
        TestAlert a;
        a.inst = FUT;
        a.bid = "100";
        a.ask = "100.5";
        a.target_lots = 3 + i;  // each one lot on from the one before
        batch.push_back(test_alert(a, env.clock.local_now(), close));
      }
      auto all = [&]() -> boost::asio::awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        std::vector<net::Task> tasks;
        for (Json& alert : batch) tasks.push_back(net::spawn(ex, decide_and_tell(source, witnesses, env, std::move(alert))));
        for (net::Task& t : tasks) co_await t.wait();
      };
      env.run(all());
      alerts += n;
      env.run(env.engine.placement().tasks().join());
      witnesses.show(env.store, power.moment());
    };
    auto basket = [&](const std::string& id, const std::string& kind, const std::string& side, std::int64_t qty) {
      const Json target = Json::array({Json{{"inst", CALL.to_dict()}, {"qty", qty}}, Json{{"inst", PUT.to_dict()}, {"qty", qty}}});
      const Json alert = local_envelope(kind, id, Json{{"id", "basket"}, {"name", "basket"}}, env.clock.local_now(), "positional",
                                        Json::array({leg(CALL, side), leg(PUT, side)}), target, close);
      const Json ack = env.run(source.on_message(alert, nullptr, "test", false, true, {}));
      witnesses.tell(id, ack["result"]);
      ++alerts;
      ++baskets;
      env.run(env.engine.placement().tasks().join());
      fill_live(env);
      witnesses.show(env.store, power.moment());
    };
    auto tradingview = [&](const std::string& action, const std::string& position, const std::string& size) {
      const Json body = {{"secret", TV_SECRET}, {"ticker", "NIFTY1!"},  {"action", action},
                         {"contracts", "1"},    {"position", position}, {"position_size", size}};
      const Json answer = env.run(tv.handle("tv1", dumps(body), "127.0.0.1"));
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      witnesses.tell(source.last_id, answer["result"]);
      ++alerts;
      env.run(env.engine.placement().tasks().join());
      witnesses.show(env.store, power.moment());
      env.time.advance(60);  // the next alert of the hook is a minute on
    };
    test_alert_of("entry", 1);
    tradingview("buy", "long", "1");
    basket("b1", "entry", "buy", 75);
    test_alert_of("entry", 2);
    at_once(10);
    basket("b2", "exit", "sell", 0);
    tradingview("sell", "flat", "0");
    test_alert_of("exit", 0);
    power.watch(nullptr);
    ended = env.time.seconds;
    witnesses.note(power.moment());
    power.stop();
    for (const auto& entry : fs::directory_iterator(env.acc_env.dir.path()))
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("executor.db"))
        fs::copy_file(entry.path(), folder.path() / entry.path().filename());
  }
};

// A day recorded once for all the cuts of its suite, and gone before the
// next suite records its own: the recorder's layer is one at a time.
template <typename D>
class Cuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { day = new D; }
  static void TearDownTestSuite() {
    delete day;
    day = nullptr;
  }
  static D* day;
};
template <typename D>
D* Cuts<D>::day = nullptr;

using PowerCuts = Cuts<Day>;

// What a recorded day leaves for the cuts taken from it.
struct Recorded {
  const test::PowerCut& power;
  Witnesses& witnesses;
  fs::path folder;                 // the data folder's other files
  std::size_t start;               // the moment the day's alerts began
  double ended;                    // the clock at the day's end
  test::Venue* venue;              // the live account L1's broker, when the day had one
  std::vector<std::string> paper;  // the paper accounts
};

// Restarts on what a cut at `moment` left and checks it against what was
// known by then.
void restart_on_cut(const Recorded& day, std::size_t moment, const std::function<void(const fs::path&)>& cut) {
  const Witness w = day.witnesses.at(moment);
  auto fill = [&](const fs::path& into) {
    for (const auto& entry : fs::directory_iterator(day.folder))
      fs::copy_file(entry.path(), into / entry.path().filename(), fs::copy_options::overwrite_existing);
    cut(into);
  };
  std::size_t placed = 0;
  if (day.venue) {
    std::lock_guard guard(day.venue->mu);
    day.venue->book = w.book;
  }
  if (day.venue) placed = day.venue->count("POST", "/orders");
  test::EngineEnv env({}, fill);
  env.time.seconds = day.ended;
  auto& sql = env.store.sql();
  EXPECT_EQ(sql.one("PRAGMA integrity_check")->begin()->get<std::string>(), "ok");
  // Whether the broker's book at the cut holds an order of alert `id`.
  auto at_broker = [&](const std::string& id) {
    for (const Json& e : w.book)
      if (sql.one("SELECT 1 FROM orders WHERE tag=? AND alert_id=?", {e["tag"], id})) return true;
    return false;
  };
  // Every alert told, with what it was told, as the restart finds it and
  // once it has settled: orders the restart fails would change the result.
  // Only a traded alert none of whose orders had reached the broker may
  // end "never sent" once settled: the cut came before they went out.
  auto told_kept = [&](bool settled) {
    for (const auto& [id, result] : w.told) {
      const auto row = sql.one("SELECT result, reason FROM alerts WHERE id=?", {id});
      if (settled && row && result == "traded" && (*row)["result"] == "rejected" && (*row)["reason"] == "not_sent" &&
          !at_broker(id))
        continue;
      EXPECT_TRUE(row && (*row)["result"] == result) << "alert " << id << " was told " << result
                                                     << (settled ? ", once the restart settled: " : ": ")
                                                     << (row ? row->dump() : "none");
    }
  };
  told_kept(false);
  for (const Json& e : w.book) {
    const auto row = sql.one("SELECT status FROM orders WHERE tag=?", {e["tag"]});
    EXPECT_TRUE(row && (*row)["status"] != "new") << "the broker has " << e.dump();
  }
  // Every fill the dashboard had shown, before any book is read again: a
  // paper fill lives in this log alone, and filled again after a cut it
  // would take a later quote's price.
  for (const Row& f : w.shown)
    EXPECT_TRUE(sql.one("SELECT 1 FROM fills WHERE order_ref=? AND qty=? AND price=?",
                        {f.at("order_ref"), f.at("qty"), f.at("price")}))
        << "the dashboard showed the fill " << f.dump();
  for (const Row& t : w.journalled)
    EXPECT_TRUE(sql.one("SELECT 1 FROM traffic WHERE rowid=? AND status=?", {t.at("n"), t.at("status")}))
        << "a call was answered with the traffic row " << t.dump();
  env.engine.placement().resume_orders();
  for (const std::string& ref : day.paper) env.run(env.engine.tracking().read_and_apply(ref, true));
  if (day.venue) {
    fill_live(env);
    EXPECT_EQ(day.venue->count("POST", "/orders"), placed) << "an order was sent again";
  }
  told_kept(true);
  std::vector<std::string> refs = day.paper;
  if (day.venue) refs.push_back("L1");
  for (const std::string& ref : refs) {
    std::map<std::tuple<std::string, std::string>, std::int64_t> held;  // (strategy, inst_key): filled, signed
    for (const OrderState& s : env.run(env.engine.tracking().fetch_book(ref))) {
      const auto row = sql.one("SELECT * FROM orders WHERE tag=?", {s.tag});
      ASSERT_TRUE(row) << ref << " has " << s.tag;
      const OrderRow o = OrderRow::from_row(*row);
      EXPECT_EQ(o.filled_qty, s.filled_qty) << s.tag << " is " << text(s.status) << " at the broker";
      held[{o.strategy, o.inst_key}] += o.side == Side::buy ? s.filled_qty : -s.filled_qty;
    }
    for (const auto& [at, qty] : held) {
      const auto row = sql.one("SELECT qty FROM book WHERE strategy=? AND account_ref=? AND inst_key=?",
                               {std::get<0>(at), ref, std::get<1>(at)});
      EXPECT_EQ(row ? (*row)["qty"].get<std::int64_t>() : 0, qty) << ref << " " << std::get<1>(at);
    }
  }
}

// A cut at every sync from the day's start: after each write since the last
// sync, its own and the earlier unsynced pages drawn; just before the sync,
// all of them lost, and drawn; just after it, the other file's unsynced
// pages drawn; and after each write past the last sync, up to the end.
void cut_at_every_sync(const Recorded& d) {
  std::vector<std::size_t> at_or_after;
  for (std::size_t s : d.power.syncs())
    if (s >= d.start) at_or_after.push_back(s);
  ASSERT_FALSE(at_or_after.empty());
  std::uint32_t seed = 0;
  std::size_t previous = d.start;
  for (std::size_t s : at_or_after) {
    SCOPED_TRACE(fmt::format("sync at {}", s));
    for (std::size_t m = previous + 1; m < s; ++m)
      restart_on_cut(d, m, [&](const fs::path& f) { d.power.cut(m, ++seed, f); });
    restart_on_cut(d, s, [&](const fs::path& f) { d.power.cut(s, test::PowerCut::Fate::lost, f); });
    restart_on_cut(d, s, [&](const fs::path& f) { d.power.cut(s, ++seed, f); });
    restart_on_cut(d, s + 1, [&](const fs::path& f) { d.power.cut(s + 1, ++seed, f); });
    previous = s + 1;
    if (::testing::Test::HasFatalFailure()) return;
  }
  // After the last sync to the record's end: what was told then rests on
  // no sync to come.
  SCOPED_TRACE("after the last sync");
  const std::size_t end = d.power.moment();
  for (std::size_t m = previous + 1; m <= end; ++m)
    restart_on_cut(d, m, [&](const fs::path& f) { d.power.cut(m, ++seed, f); });
  restart_on_cut(d, end, [&](const fs::path& f) { d.power.cut(end, test::PowerCut::Fate::lost, f); });
}

TEST_F(PowerCuts, EverySyncAndTheWritesBetween) {
  Day& d = *day;
  // The day did what it is there for: every alert traded, both baskets
  // reached the broker whole, and the paper account was filled.
  const Witness all = d.witnesses.at(d.power.moment());
  ASSERT_EQ(all.told.size(), d.alerts);
  for (const auto& [id, result] : all.told) EXPECT_EQ(result, "traded") << id;
  ASSERT_EQ(all.book.size(), 2 * d.baskets);
  ASSERT_FALSE(all.shown.empty());
  cut_at_every_sync({d.power, d.witnesses, d.folder.path(), d.start, d.ended, &d.venue, {"P1"}});
}

// The same cuts over alerts driven through the web routes of a real Core,
// as the browser's test alert and TradingView reach them: the test route's
// own sync of its traffic row after the placement, and the answers the
// routes give, are recorded too. Its recorder and folder are its own, made
// once the first day's are gone.
// A traded alert's fill and its answer's traffic row are made durable by one
// sync here: the fill's, asked behind the answer's commit, covers both, and
// the row's own then finds nothing to sync. So this day cannot tell a fill
// commit left without its sync from one that has it (the row's sync would
// cover it); the first day, whose alerts are answered with no row after the
// fill, is the one that catches it.
struct RouteDay {
  struct Env : test::ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set("EXECUTOR_FEATURES", "tradingview"); }
  } env;
  test::TempDir dir;
  test::TempDir calls;  // the client's cookie jar, outside the data folder
  test::PowerCut power;
  Witnesses witnesses{[] { return Json::array(); }};
  test::TempDir folder;
  std::size_t start = 0;
  double ended = DateTime::from_local(2026, 3, 2, 10, 0).timestamp();  // a weekday morning
  std::vector<std::string> paper;
  std::vector<test::HttpReply> answers;

  RouteDay() {
    boost::asio::io_context io;
    auto opening = power.opening();
    Core core(io.get_executor(), dir.str());
    opening.reset();
    core.clock() = Clock([at = ended] { return at; });
    net::HttpServer server(io.get_executor(), net::ServerOptions{});
    build_routes(core, server, create_app);
    core.bind_host = "127.0.0.1";
    {
      test::AppServing app(io, server);
      auto as_admin = [&](const std::string& path, const Json& body) {
        return app.send(test::HttpCall{"POST", path, {}, body.dump(), calls.path() / "admin.jar"});
      };
      EXPECT_EQ(as_admin("/api/setup", Json{{"password", "correct horse"}}).status, 200);
      EXPECT_EQ(as_admin("/api/sources/tradingview", Json{{"enabled", true}}).status, 200);
      const Json source = {{"id", "tv1"}, {"secret", TV_SECRET}, {"tickers", {{"NIFTY1!", {{"inst", FUT}}}}}};
      EXPECT_EQ(as_admin("/api/sources/tv", source).status, 200);
      power.watch([this](std::size_t moment) { witnesses.note(moment); });
      start = power.moment();
      witnesses.note(start);
      // What an answer tells is known from the moment it arrived.
      auto told = [&](const test::HttpReply& r) {
        answers.push_back(r);
        const Json body = loads(r.body);
        if (body.is_object() && body.value("id", Json()).is_string() && body.value("result", Json()).is_string())
          witnesses.tell(body["id"], body["result"]);
        witnesses.show(core.store(), power.moment());
      };
      told(as_admin("/api/test-alert", Json{{"inst", FUT}, {"strategy", "cut"}, {"target_lots", 1}}));
      const Json hook = {{"secret", TV_SECRET}, {"ticker", "NIFTY1!"},  {"action", "buy"},       {"contracts", "1"},
                         {"position", "long"},  {"position_size", "1"}, {"price", 100}};
      told(app.send(test::HttpCall{"POST", "/hook/tv/tv1", {}, hook.dump()}));
      // The hook's orders go out after its answer.
      test::run(io, test::EnginePeer(core.engine()).placement().tasks().join());
      witnesses.show(core.store(), power.moment());
      // Alerts with no order, so no fill whose sync would cover them: the
      // decision's shared commit alone makes a refusal durable, and the
      // hook's traffic row alone is what a duplicate's answer leaves.
      told(as_admin("/api/test-alert", Json{{"inst", FUT}, {"strategy", "cut"}, {"kind", "manual"}}));
      const test::HttpReply again = app.send(test::HttpCall{"POST", "/hook/tv/tv1", {}, hook.dump()});
      answers.push_back(again);
      witnesses.journal(core.store(), power.moment());
      power.watch(nullptr);
      witnesses.note(power.moment());
      power.stop();
    }
    for (const Row& r : core.store().sql().q("SELECT account_ref FROM accounts WHERE broker='paper'"))
      paper.push_back(r.at("account_ref"));
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("executor.db"))
        fs::copy_file(entry.path(), folder.path() / entry.path().filename());
  }
};

using RouteCuts = Cuts<RouteDay>;

TEST_F(RouteCuts, EverySyncAndTheWritesBetween) {
  RouteDay& d = *day;
  // Both alerts were answered traded, and the test route waited for its
  // order; then a refusal and the hook's call again, a duplicate.
  ASSERT_EQ(d.answers.size(), 4u);
  const char* results[] = {"traded", "traded", "refused", "duplicate"};
  for (std::size_t i = 0; i < d.answers.size(); ++i) {
    EXPECT_EQ(d.answers[i].status, 200) << d.answers[i].body;
    EXPECT_EQ(loads(d.answers[i].body)["result"], results[i]) << d.answers[i].body;
  }
  const Witness all = d.witnesses.at(d.power.moment());
  ASSERT_EQ(all.told.size(), 3u);
  ASSERT_FALSE(all.shown.empty());
  ASSERT_EQ(all.journalled.size(), 1u);
  EXPECT_EQ(all.journalled[0]["status"], "duplicate");
  ASSERT_FALSE(d.paper.empty());
  cut_at_every_sync({d.power, d.witnesses, d.folder.path(), d.start, d.ended, nullptr, d.paper});
}

// A new folder's first start, cut at every moment: the store's set-up, the
// build's commits and the routes' are made durable by one sync before the
// server would listen, so a cut anywhere must leave a folder the next start
// opens (set up again when the cut took its tables) and builds on, and a cut
// after that sync must keep what the first start made.
TEST(FirstStartCuts, EveryMomentLeavesAFolderThatStarts) {
  test::ScopedEnv env;
  env.set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "");
  test::TempDir dir, others;
  test::PowerCut power;
  std::string install_id;
  std::size_t served = 0;  // the moment the start would listen
  {
    boost::asio::io_context io;
    auto opening = power.opening();
    Core core(io.get_executor(), dir.str());
    opening.reset();
    net::HttpServer server(io.get_executor(), net::ServerOptions{});
    build_routes(core, server, create_app);
    served = power.moment();
    install_id = core.signal().install_id();
    power.stop();
  }
  // The file's first page, the log's header and one sync for the rest: a
  // start that synced each of its steps again would sync twice as often.
  EXPECT_LE(power.syncs().size(), 3u);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with("executor.db"))
      fs::copy_file(entry.path(), others.path() / entry.path().filename());
  auto restart = [&](std::size_t moment, const std::function<void(const fs::path&)>& cut) {
    SCOPED_TRACE(fmt::format("cut at {} of {}", moment, served));
    test::TempDir again;
    for (const auto& entry : fs::directory_iterator(others.path()))
      fs::copy_file(entry.path(), again.path() / entry.path().filename());
    cut(again.path());
    boost::asio::io_context io;
    std::unique_ptr<Core> core;
    try {
      core = std::make_unique<Core>(io.get_executor(), again.str());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the next start failed: " << e.what();
      return;
    }
    auto& sql = core->store().sql();
    EXPECT_EQ(sql.one("PRAGMA integrity_check")->begin()->get<std::string>(), "ok");
    EXPECT_EQ(sql.one("SELECT COUNT(*) AS n FROM accounts WHERE broker='paper'")->at("n"), 1);
    if (moment >= served) {
      EXPECT_EQ(core->signal().install_id(), install_id);
    }
  };
  std::uint32_t seed = 0;
  for (std::size_t m = 0; m <= served; ++m) {
    restart(m, [&](const fs::path& f) { power.cut(m, ++seed, f); });
    restart(m, [&](const fs::path& f) { power.cut(m, test::PowerCut::Fate::lost, f); });
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace test_power_cut
}  // namespace executor
