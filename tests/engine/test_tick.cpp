// Cancel and reprice, the engine tick, strategy close and the daily
// square-off, on the paper exchange and against a fake broker.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "executor/brokers/base.h"
#include "executor/brokers/paper/paper_exchange.h"
#include "executor/core/json_reader.h"
#include "executor/store/sql/sql.h"
#include "executor/ledger/marks.h"
#include "tests/support/engine_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/log_capture.h"

namespace executor {
namespace test_tick {

using test::Reply;

// The trailing bar matters: it closes the empty strike field of a future. It has to name the same
// contract as INST, since rows are found by the key while orders carry the instrument.
const std::string KEY = "NFO|NIFTY|FUT|2026-03-26|";
const Instrument INST("NFO", "NIFTY", "FUT", "2026-03-26", std::nullopt, 75);

// Dereferences the result without a check, so the order has to exist.
OrderRow row_of(test::EngineEnv& env, const std::string& ref) {
  return OrderRow::from_row(*env.store.sql().one("SELECT * FROM orders WHERE order_ref=?", {ref}));
}
std::size_t audits(test::EngineEnv& env, const std::string& what) {
  return env.store.sql().q("SELECT * FROM audit WHERE what=?", {what}).size();
}
Quote quote(const char* bid, const char* ask) {
  Quote q;
  q.bid = dec(bid);
  q.ask = dec(ask);
  return q;
}

// Paper orders that rest at the exchange: the quote is 100/101.
class PaperOrders : public ::testing::Test {
 protected:
  // The quote decides what rests: a buy at 90 stays below the ask of 101 and a sell at 110 above
  // the bid of 100, so neither fills. Tests that need an open order rely on these prices.
  PaperOrders() {
    env.add_paper("P1");
    env.add_strategy("s1");
    env.record();
    brokers::EXCHANGE.set_quote(KEY, quote("100", "101"));
  }
  // An order placed at the paper exchange and its open orders row.
  void placed(const std::string& ref, const std::string& side, const std::string& price, const Json& extra = {}) {
    // Goes straight to the driver and then writes the orders row by hand. Exchange and row share
    // the tag and the broker's order id, so a later read of the book can match them.
    Order o;
    o.order_ref = ref;
    o.inst = INST;
    o.side = *side_of(side);
    o.qty = 75;
    o.price = *dec(price);
    o.tag = "T" + ref;
    const auto& d = env.acc_env.drivers.order_driver("P1");
    auto sym = env.run(env.acc_env.reads.symbol("P1", INST, &d));
    OrderAck ack =
        env.run(d.fetch_place(env.acc_env.drivers.account("P1"), o, sym, env.placement().order_sender("P1")));
    // An ASSERT in a helper returns from the helper and not from the test. If placing fails, the
    // test goes on without the row, so look at this failure first.
    ASSERT_TRUE(ack.ok) << ack.message;
    Json cols = {{"status", "open"},      {"broker_order_id", *ack.broker_order_id}, {"price", price},
                 {"inst", dumps(INST.to_dict())}, {"tag", o.tag}, {"group_id", "g-" + ref},
                 {"sent_at", env.engine.stamp()}, {"product", "NRML"}, {"message", R"({"ref": {}})"}};
    // `extra` is laid over the defaults, so a test can replace any column, the strategy included:
    // m1 below becomes a "manual" order this way.
    for (const auto& [k, v] : extra.items()) cols[k] = v;
    env.add_order(ref, cols.value("strategy", std::string("s1")), "P1", KEY, side, 75, cols);
  }
  void tick() { env.run(env.engine.operations().tick()); }
  test::EngineEnv env;
};

TEST_F(PaperOrders, ACancelIsAuditedAndTheBookReadMakesItCancelled) {
  placed("o1", "buy", "90");
  env.run(env.placement().cancel(row_of(env, "o1"), "manual"));
  EXPECT_EQ(row_of(env, "o1").status, OrderStatus::cancelled);
  EXPECT_EQ(audits(env, "cancel"), 1u);
  // A cancel asked for with "manual" leaves a user_cancel mark for the order. The entry time-out
  // below cancels without one, so the mark tells the two apart.
  EXPECT_TRUE(reader::counts(env.store.kv().get("user_cancel:o1", false)));
}

TEST_F(PaperOrders, ARowStillNewIsCancelledWithoutTheBrokerAndNeverSent) {
  // This row was never given to the exchange and has no broker order id, so there is nothing a
  // broker could be asked to cancel.
  env.add_order("n1", "s1", "P1", KEY, "buy", 75, {{"inst", dumps(INST.to_dict())}, {"group_id", "g1"}});
  env.run(env.placement().cancel(row_of(env, "n1"), "close"));
  OrderRow r = row_of(env, "n1");
  EXPECT_EQ(r.status, OrderStatus::cancelled);
  EXPECT_EQ(r.message, "cancelled before it was sent");
  EXPECT_TRUE(reader::counts(env.store.kv().get("user_cancel:n1", false)));
  // Plays a send that comes after the cancel. It must notice that the order is no longer new: the
  // status stays cancelled and the exchange holds no order for P1.
  env.run(env.placement().send_new(r));
  EXPECT_EQ(row_of(env, "n1").status, OrderStatus::cancelled) << row_of(env, "n1").message;
  EXPECT_TRUE(brokers::EXCHANGE.orders["P1"].empty());
}

TEST_F(PaperOrders, ARepriceMovesThePriceOnlyWhenTheBrokerHasIt) {
  placed("x1", "sell", "110", {{"purpose", "close"}, {"message", "RMS: stale text"}});
  env.store.kv().put("lastref:" + KEY, Json{{"day", "2026-03-02"}, {"ref", {{"price", 100}}}});
  // The second argument is a percentage and the third the step to record. For a sell the price
  // goes down from the reference: 100 less 5 percent is 95. The old message is plain text and
  // holds no reference price.
  env.run(env.placement().reprice(row_of(env, "x1"), 5.0, 1));
  EXPECT_EQ(row_of(env, "x1").price, "95");
  EXPECT_EQ(row_of(env, "x1").step, 1);

  // No quote to be had: only the step moves on.
  const std::string other = "NFO|BANKNIFTY|FUT|2026-03-26|";
  env.add_order("x2", "s1", "P1", other, "sell", 30,
                {{"status", "open"}, {"purpose", "close"}, {"price", "50"}, {"message", "kept"},
                 {"inst", dumps(Instrument::from_key(other, 30).to_dict())}});
  env.run(env.placement().reprice(row_of(env, "x2"), 5.0, 1));
  OrderRow r = row_of(env, "x2");
  EXPECT_EQ(r.step, 1);
  EXPECT_EQ(r.price, "50");
  EXPECT_EQ(r.message, "kept");
}

TEST_F(PaperOrders, AnEntryIsCancelledOnlyOnceOlderThanItsTimeOut) {
  placed("o1", "buy", "90");
  // The limit itself doesn't count as older: at exactly 10 seconds the order stays, and at 10.5 it
  // is cancelled.
  env.time.advance(10);
  tick();
  EXPECT_EQ(row_of(env, "o1").status, OrderStatus::open);
  EXPECT_EQ(audits(env, "cancel"), 0u);
  env.time.advance(0.5);
  tick();
  EXPECT_EQ(row_of(env, "o1").status, OrderStatus::cancelled);
  // A time-out is the engine's own decision, so the order is not marked as cancelled by the user.
  EXPECT_FALSE(reader::counts(env.store.kv().get("user_cancel:o1", false)));
  EXPECT_EQ(env.store.sql().one("SELECT detail FROM audit WHERE what='cancel'")->at("detail"),
            R"({"order_ref": "o1", "why": "entry timeout"})");
}

TEST_F(PaperOrders, ManyEntriesDueAreCancelledWithOneBookReadAfterThem) {
  for (int i = 0; i < 12; ++i) placed("e" + std::to_string(i), "buy", "90");
  placed("young", "buy", "90", {{"sent_at", env.engine.stamp()}});
  std::map<std::string, int> reads;
  env.engine.tracking().add_book_listener([&reads](const std::string& ref, const std::vector<OrderState>&) { ++reads[ref]; });
  env.time.advance(11);
  // Sent anew after the clock moved, "young" has age 0 while the twelve others are 11 seconds old.
  // It shows that the time-out picks single rows and doesn't clear the whole account.
  env.store.sql().x("UPDATE orders SET sent_at=? WHERE order_ref='young'", {env.engine.stamp()});
  tick();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(row_of(env, "e" + std::to_string(i)).status, OrderStatus::cancelled) << i;
  EXPECT_EQ(row_of(env, "young").status, OrderStatus::open);
  // Twelve cancels but two book reads: the read that confirms them is shared, so its cost doesn't
  // grow with the number of orders due.
  EXPECT_EQ(audits(env, "cancel"), 12u);
  // The tick's own read before the rows, and one after their cancels.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"P1", 2}}));
}

TEST_F(PaperOrders, ManualDayOrdersEndWithTheContractsCloseOnPaperOnly) {
  env.add_live("L1");  // unreachable: the tick must not ask it to cancel
  placed("m1", "buy", "90", {{"strategy", "manual"}});
  env.add_order("m2", "manual", "L1", KEY, "buy", 75,
                {{"status", "open"}, {"inst", dumps(INST.to_dict())}, {"broker_order_id", "B9"},
                 {"sent_at", env.engine.stamp()}});
  // One second before the close nothing happens; at 15:30:00 sharp the paper order ends. So the
  // closing minute itself already counts as past.
  env.set_local(2026, 3, 2, 15, 29, 59);
  tick();
  EXPECT_EQ(row_of(env, "m1").status, OrderStatus::open);
  env.set_local(2026, 3, 2, 15, 30, 0);
  tick();
  EXPECT_EQ(row_of(env, "m1").status, OrderStatus::cancelled);
  EXPECT_EQ(row_of(env, "m2").status, OrderStatus::open);
  // A single cancel is audited, for m1. The live order m2 is in the same state but is left to its
  // broker.
  ASSERT_EQ(audits(env, "cancel"), 1u);
  EXPECT_EQ(env.store.sql().one("SELECT detail FROM audit WHERE what='cancel'")->at("detail"),
            R"({"order_ref": "m1", "why": "day ended"})");
}

TEST_F(PaperOrders, TheStandbyTickDoesNothing) {
  placed("o1", "buy", "90");
  // Three kinds of work are now due: an expired contract in the book, a square-off whose time has
  // passed and, an hour on, an entry past its time-out. A standby that did any of them would act
  // beside the active executor.
  env.set_book("s1", "P1", "NFO|NIFTY|FUT|2026-02-26|", 75);
  env.store.sql().x("UPDATE strategies SET settings=? WHERE id='s1'", {R"({"square_off_at": "09:00"})"});
  env.engine.decider().set_pair_block([] { return std::string("this executor is the standby"); });
  env.time.advance(3600);
  tick();
  EXPECT_EQ(row_of(env, "o1").status, OrderStatus::open);
  EXPECT_EQ(env.store.sql().one("SELECT qty FROM book")->at("qty"), 75);
  EXPECT_TRUE(env.rec.events.empty());
  // The day must not be marked as squared either, or the square-off would be lost if this executor
  // took over later that day.
  EXPECT_TRUE(env.store.sql().q("SELECT * FROM kv WHERE k LIKE 'squared:%'").empty());
  env.engine.decider().set_pair_block([] { return std::string(); });
  tick();
  EXPECT_EQ(env.store.sql().one("SELECT qty FROM book")->at("qty"), 0);  // settled: its contract expired
  EXPECT_EQ(row_of(env, "o1").status, OrderStatus::cancelled);
}

TEST_F(PaperOrders, ABadRowStarvesNeitherTheOthersNorTheSquareOff) {
  // The instrument text can't be parsed, so handling this row throws. It is inserted before o1 to
  // show that the error stays with its own row and doesn't end the tick.
  env.add_order("bad", "s1", "P1", KEY, "sell", 75, {{"status", "open"}, {"purpose", "close"}, {"inst", "{oops"},
                                                     {"sent_at", env.engine.stamp()}});
  placed("o1", "buy", "90");
  env.store.sql().x("UPDATE strategies SET settings=? WHERE id='s1'", {R"({"square_off_at": "10:00"})"});
  env.time.advance(60);
  tick();
  EXPECT_EQ(row_of(env, "o1").status, OrderStatus::cancelled);
  EXPECT_TRUE(reader::counts(env.store.kv().get("squared:2026-03-02:s1", false)));
}

// Strategy close and square-off.
class Close : public PaperOrders {
 protected:
  // The part of alert_id before the colon tells what caused the order, so the pattern picks orders
  // by cause. Row order is the order of journalling, which the tests compare. "ui:%" doesn't take
  // in the "ui_unheld:" orders.
  std::vector<OrderRow> journalled(const std::string& like) {
    std::vector<OrderRow> out;
    for (const Row& r : env.store.sql().q("SELECT * FROM orders WHERE alert_id LIKE ? ORDER BY rowid", {like}))
      out.push_back(OrderRow::from_row(r));
    return out;
  }
  static std::string key(const char* symbol) { return fmt::format("NFO|{}|FUT|2026-03-26|", symbol); }
  // Writes an order straight into the table without placing it at the exchange, so partly worked
  // positions can be set up in one line.
  void working(const std::string& ref, const std::string& k, const std::string& side, std::int64_t qty,
               const std::string& purpose, const std::string& status) {
    env.add_order(ref, "s1", "P1", k, side, qty,
                  {{"purpose", purpose}, {"status", status}, {"group_id", "g-" + ref},
                   {"inst", dumps(Instrument::from_key(k).to_dict())}});
  }
};

TEST_F(Close, OnlyWhatIsHeldIsClosedAndWorkingEntriesAreCancelled) {
  struct Case {
    const char* symbol;
    std::int64_t held;
    std::optional<std::tuple<std::string, std::int64_t, std::string, std::string>> working;  // side, qty, purpose, status
    std::optional<std::pair<Side, std::int64_t>> want;
  };
  // The closing quantity is what is held less what working closes already cover: 100 - 50 = 50 for
  // NIFTY and 100 - 100 = 0 for MIDCPNIFTY. For NIFTYNXT50 50 - 80 is below zero, so no order is
  // sent and the position isn't reversed. BANKNIFTY's working order is an entry, so it is not
  // deducted but cancelled. A short position is closed by a buy.
  const std::vector<Case> cases = {
      {"NIFTY", 100, std::tuple{"sell", 50, "close", "open"}, std::pair{Side::sell, 50}},
      {"BANKNIFTY", 50, std::tuple{"buy", 50, "open", "new"}, std::pair{Side::sell, 50}},
      {"FINNIFTY", -75, std::nullopt, std::pair{Side::buy, 75}},
      {"MIDCPNIFTY", 100, std::tuple{"sell", 100, "close", "open"}, std::nullopt},
      {"NIFTYNXT50", 50, std::tuple{"sell", 80, "close", "open"}, std::nullopt},
  };
  for (const Case& c : cases) {
    env.set_book("s1", "P1", key(c.symbol), c.held);
    if (c.working) {
      auto [side, qty, purpose, status] = *c.working;
      working(std::string("w-") + c.symbol, key(c.symbol), side, qty, purpose, status);
    }
  }
  // The latest order with fills gives the product, whatever its instrument.
  env.add_order("f1", "s1", "P1", key("SENSEX"), "buy", 10,
                {{"status", "complete"}, {"applied_qty", 10}, {"product", "MIS"}, {"updated_at", "2026-03-02T09:00"}});
  env.set_book("s1", "P2", key("NIFTY"), 25);
  env.add_paper("P2");

  // Three orders on P1 and one on P2, which holds 25.
  EXPECT_EQ(env.run(env.engine.operations().close_strategy("s1")), 4);
  auto rows = journalled("ui:%");
  std::vector<std::tuple<std::string, Side, std::int64_t>> got, want;
  for (const OrderRow& r : rows)
    if (r.account_ref == "P1") got.emplace_back(r.inst_key, r.side, r.qty);
  for (const Case& c : cases)
    if (c.want) want.emplace_back(key(c.symbol), c.want->first, c.want->second);
  EXPECT_EQ(got, want);
  for (const OrderRow& r : rows) {
    EXPECT_EQ(r.purpose, Purpose::close);
    // The product is settled per account: P1's last filled order was MIS, while P2 has no filled
    // order and gets NRML.
    EXPECT_EQ(r.product, r.account_ref == "P1" ? "MIS" : "NRML");
    // Three characters for "ui:" and 26 for the generated id after it.
    EXPECT_EQ(r.alert_id.size(), 3u + 26u);
  }
  EXPECT_NE(rows.front().alert_id, rows.back().alert_id);  // one group per account
  // close_strategy returns once the orders are journalled; sending and cancelling go on as tasks.
  // Without the join the checks below would race with them.
  env.run(env.engine.placement().tasks().join());
  OrderRow entry = row_of(env, "w-BANKNIFTY");
  EXPECT_EQ(entry.status, OrderStatus::cancelled);
  EXPECT_TRUE(reader::counts(env.store.kv().get("user_cancel:w-BANKNIFTY", false)));
  EXPECT_EQ(env.store.sql().one("SELECT who, detail FROM audit WHERE what='close_strategy'").value(),
            (Json{{"who", "ui"}, {"detail", R"({"strategy": "s1", "why": "ui", "orders": 4, "only_unheld": false})"}}));
}

// A paper close with no price today takes the position's last mark; with
// no mark at all it says so.
TEST_F(Close, PaperClosesTakeTheLastMarkOrSayThereIsNone) {
  struct Case {
    const char* what;
    std::string key;
    Json lastref;  // the kv entry, or null
    int h, mi;
    OrderStatus status;
    std::string message;  // its start
  };
  const Case cases[] = {
      {"a mark of an earlier day", "NFO|TATASTEEL|FUT|2026-04-30|",
       Json{{"day", "2026-02-27"}, {"ref", {{"price", "101"}}}}, 10, 0, OrderStatus::complete, ""},
      {"no mark at all", "NFO|WIPRO|FUT|2026-04-30|", nullptr, 10, 0, OrderStatus::failed,
       "No price for WIPRO 2026-04-30 FUT: the paper exchange has none today and no earlier mark of it."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A strategy of its own per case keeps the book rows apart, so the lookups by strategy below
    // find one position.
    const std::string sid = "c" + std::to_string(++n);
    env.add_strategy(sid);
    env.set_local(2026, 3, 2, c.h, c.mi);
    if (!c.lastref.is_null()) env.store.kv().put("lastref:" + c.key, c.lastref);
    env.set_book(sid, "P1", c.key, -75);
    ASSERT_EQ(env.run(env.engine.operations().close_strategy(sid)), 1);
    env.run(env.engine.placement().tasks().join());
    const std::vector<OrderRow> rows = journalled("ui:%");
    // The journal still holds the order of the case before; the last row is the one just made.
    ASSERT_FALSE(rows.empty());
    const OrderRow o = row_of(env, rows.back().order_ref);
    EXPECT_EQ(o.side, Side::buy);
    EXPECT_EQ(text(o.status), text(c.status)) << o.message;
    // An empty expected message compares nothing, so the first case makes no claim about the text.
    EXPECT_EQ(o.message.substr(0, c.message.size()), c.message);
    const std::int64_t held = env.store.sql().one("SELECT qty FROM book WHERE strategy=?", {sid})->at("qty");
    // A failed close leaves the -75 in the book, so the position is still there to be closed
    // later.
    EXPECT_EQ(held, c.status == OrderStatus::complete ? 0 : -75);
    // A close filled at an earlier day's mark is marked with that price and
    // day, for what shows it.
    const std::optional<FallbackPrice> f = Marks(env.store).fallback_price(sid, "P1", c.key);
    // The mark belongs to a fill. The close that failed must leave none, or a price would be shown
    // for a trade that never took place.
    EXPECT_EQ(f.has_value(), c.status == OrderStatus::complete);
    if (f) {
      EXPECT_EQ(f->ref, o.order_ref);
      EXPECT_EQ(f->price, "101");
      EXPECT_EQ(f->day, "2026-02-27");
      EXPECT_EQ(fallback_words(*f), "101.00, the last price known, from 27 Feb");
    }
  }
  // The mark's words: Indian grouping, and no day when none is known.
  EXPECT_EQ(fallback_words(FallbackPrice{.price = "1234567.5", .day = "2027-01-01"}),
            "12,34,567.50, the last price known, from 1 Jan");
  EXPECT_EQ(fallback_words(FallbackPrice{.price = "26200", .day = ""}), "26,200.00, the last price known");
  EXPECT_EQ(fallback_words(FallbackPrice{}), "no settlement price");
}

// A strategy on two accounts, one of them live, past its contract's
// expiry-day close, and a contract of an earlier day not yet swept: no
// order for either on any account, one notice per account naming it and
// saying the legs settle with the broker; a contract that still trades is
// closed beside them.
TEST_F(Close, AContractThatStoppedTradingSettlesWithTheBrokerOnEveryAccount) {
  env.add_live("L2", "testbroker", Json{{"label", "Desk two"}});
  env.store.sql().x("UPDATE accounts SET label='Desk one' WHERE account_ref='P1'");
  const std::string today = "NFO|NIFTY|FUT|2026-03-02|", earlier = "NFO|NIFTY|FUT|2026-02-26|",
                    trades = "NFO|NIFTY|FUT|2026-03-26|";
  // One minute past the 15:30 close of the contract that expires today. That is what makes `today`
  // untradable here, although its date has not passed.
  env.set_local(2026, 3, 2, 15, 31);
  for (const char* acct : {"P1", "L2"}) env.set_book("s1", acct, today, -75);
  env.set_book("s1", "P1", earlier, 75);
  env.set_book("s1", "L2", trades, 75);
  Operations::CloseReport report;
  // Three of the four positions can't be closed by an order, so the count is 1: the contract that
  // still trades, on L2.
  ASSERT_EQ(env.run(env.engine.operations().close_strategy("s1", std::nullopt, "ui", false, std::nullopt, "", &report)), 1);
  env.run(env.engine.placement().tasks().join());
  const std::vector<OrderRow> rows = journalled("ui:%");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].inst_key, trades);
  EXPECT_EQ(report.journalled, std::vector<std::string>{rows[0].order_ref});
  // Two wordings: a contract on its expiry day is said to have stopped trading at 15:30, one of an
  // earlier day to have expired on its date.
  const std::string over = "NIFTY 2026-03-02 FUT stopped trading at 15:30, its expiry day";
  const std::string gone = "NIFTY 2026-02-26 FUT expired on 2026-02-26";
  using Settling = Operations::CloseReport::Settling;
  // One entry per account and contract, three in all. L2 comes before P1 although P1's position
  // was put in the book first.
  EXPECT_EQ(report.settling,
            (std::vector<Settling>{{"L2", "Desk two", over}, {"P1", "Desk one", over}, {"P1", "Desk one", gone}}));
  // The answers name each contract once, with the accounts it is held on.
  EXPECT_EQ(report.settles_with_broker(),
            (Json::array({Json{{"accounts", {"Desk two", "Desk one"}}, {"text", over}, {"legs", 2}},
                          Json{{"accounts", {"Desk one"}}, {"text", gone}, {"legs", 1}}})));
  // Notices on other matters are passed over; the word "settle" picks out those about these legs.
  std::vector<std::string> said;
  for (const Json& e : env.rec.of("notice"))
    if (e["text"].get<std::string>().find("settle") != std::string::npos) said.push_back(e["text"]);
  // Each account gets one notice however many contracts it holds. With two of them they are joined
  // by a semicolon and the verb turns plural: "they settle".
  EXPECT_EQ(said, (std::vector<std::string>{
                      "s1 on Desk two: " + over + "; it settles with the broker, so no closing order was sent.",
                      "s1 on Desk one: " + over + "; " + gone +
                          "; they settle with the broker, so no closing order was sent."}));
}

TEST_F(Close, UnheldOnlyNeedsATargetAndClosesWhatItNoLongerHolds) {
  env.set_book("s1", "P1", key("NIFTY"), 75);
  env.set_book("s1", "P1", key("BANKNIFTY"), 30);
  // The fourth argument asks for unheld positions only. Without a stored target it can't be known
  // what the strategy still wants, so closing anything would be a guess: the result is 0, and not
  // even an audit row is written.
  EXPECT_EQ(env.run(env.engine.operations().close_strategy("s1", std::nullopt, "ui", true)), 0);
  EXPECT_EQ(audits(env, "close_strategy"), 0u);
  // The target lists NIFTY alone, so NIFTY stays and BANKNIFTY, held but no longer wanted, is
  // closed.
  env.store.kv().put("target:s1", Json{{"target", Json::array({Json{{"inst", Instrument::from_key(key("NIFTY")).to_dict()},
                                                               {"qty", 75}}})}});
  EXPECT_EQ(env.run(env.engine.operations().close_strategy("s1", std::nullopt, "ui", true)), 1);
  auto rows = journalled("ui_unheld:%");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].inst_key, key("BANKNIFTY"));
  // An account without positions: nothing, but audited.
  EXPECT_EQ(env.run(env.engine.operations().close_strategy("s1", std::string("P9"), "kill_switch")), 0);
  EXPECT_EQ(audits(env, "close_strategy"), 2u);
}

TEST_F(Close, SquareOffOnceADayFromItsMinuteAndBadTimesOnlySkipThemselves) {
  // An hour out of range, no minutes, and letters. Each draws one notice, and s1 is still squared
  // off among them.
  for (const char* bad : {"25:00", "9", "ab:cd"}) env.add_strategy(std::string("bad") + bad, Json{{"settings", {{"square_off_at", bad}}}});
  env.store.sql().x("UPDATE strategies SET settings=? WHERE id='s1'", {R"({"square_off_at": "15:10"})"});
  env.set_book("s1", "P1", KEY, 75);
  // The position has to survive the first square-off. Were it filled, a second one would find
  // nothing to close, and the count of orders could not show that it was held back.
  brokers::EXCHANGE.quotes.clear();  // the close cannot fill: the position stays
  env.set_local(2026, 3, 2, 15, 9, 59);
  tick();
  EXPECT_TRUE(journalled("square_off_time:%").empty());
  auto warns = [&] {
    int n = 0;
    for (const Json& e : env.rec.of("notice"))
      n += e["text"].get<std::string>().find("is not a time of day HH:MM") != std::string::npos;
    return n;
  };
  EXPECT_EQ(warns(), 3);
  env.set_local(2026, 3, 2, 15, 10, 0);
  tick();
  EXPECT_EQ(journalled("square_off_time:%").size(), 1u);
  EXPECT_TRUE(reader::counts(env.store.kv().get("squared:2026-03-02:s1", false)));
  env.set_local(2026, 3, 2, 15, 20, 0);
  tick();
  env.run(env.engine.placement().tasks().join());
  // A restarted engine on the same store does not square off again that day.
  Engine again(env.store, env.settings, env.clock, env.keyring, env.engine_accounts, env.acc_env.io.get_executor());
  test::EnginePeer(again).placement().set_mono([] { return 1000.0; });
  env.run(again.operations().tick());
  EXPECT_EQ(journalled("square_off_time:%").size(), 1u);
  EXPECT_EQ(env.store.sql().one("SELECT qty FROM book WHERE strategy='s1'")->at("qty"), 75);
  EXPECT_EQ(warns(), 3);
  // The key contains the date, so at the same minute of the next day there is no mark yet and the
  // square-off runs again.
  env.set_local(2026, 3, 3, 15, 10, 0);
  tick();
  EXPECT_EQ(journalled("square_off_time:%").size(), 2u);
}

// Against a fake broker: refusals and the exit ladder.
class LiveOrders : public ::testing::Test {
 protected:
  LiveOrders() {
    env.broker_origin = fake.origin();
    env.add_live("L1");
    auto& d = test::install_test_driver("testbroker", "Test broker", fake.origin());
    // Without quotes from the broker the price has to come from elsewhere: the order's message
    // below carries a reference price of 100.
    d.has_quote = false;
    d.masters = {fake.origin() + "/master.csv"};
    brokers::MasterRow m;
    m.inst_key = KEY;
    m.broker_symbol = "NIFTYFUT";
    m.broker_token = m.exch_token = "1";
    m.lot_size = 75;
    m.tick = dec("0.05");
    fake.on("GET", "/master.csv", Reply::text(test::master_csv({m})));
    // The book keeps reporting B1 as open with nothing filled, whatever was sent before. That is
    // why the order never leaves the open state in these tests.
    fake.on("GET", "/orders", Reply::json({{"data", Json::array({Json{{"id", "B1"}, {"status", "open"}, {"qty", 75},
                                                                    {"filled", 0}, {"side", "sell"}}})}}));
    env.add_order("x1", "s1", "L1", KEY, "sell", 75,
                  {{"status", "open"}, {"purpose", "close"}, {"broker_order_id", "B1"}, {"price", "98"},
                   {"inst", dumps(INST.to_dict())}, {"sent_at", env.engine.stamp()},
                   {"message", R"({"ref": {"price": 100}})"}});
    env.record();
  }
  // The download of the instrument file is left out, so the comparisons see just the calls that
  // deal with orders.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      if (r.path() != "/master.csv") out.push_back(r.method + " " + r.path());
    return out;
  }
  // The order of these members matters. The fake broker needs the directory for its certificates,
  // and the environment needs the broker's CA file. Members are built from top to bottom and
  // destroyed in reverse, so the broker outlives the engine that talks to it.
  test::TempDir certs;
  test::FakeBroker fake{certs.path()};
  test::EngineEnv env{fake.ca_file().string()};
};

TEST_F(LiveOrders, ARefusedCancelStillAuditsMarksAndReadsTheBook) {
  fake.on("POST", "/orders/B1/cancel", Reply::json({{"message", "too late"}}, 400));
  env.run(env.placement().cancel(row_of(env, "x1"), "manual"));
  // The book is read even after a refusal. A cancel that came too late may mean the order has
  // filled, and the book is what tells. Here it says open, so the status stays.
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /orders/B1/cancel", "GET /orders"}));
  EXPECT_EQ(audits(env, "cancel"), 1u);
  EXPECT_TRUE(reader::counts(env.store.kv().get("user_cancel:x1", false)));
  EXPECT_EQ(row_of(env, "x1").status, OrderStatus::open);
}

TEST_F(LiveOrders, ARefusedModifyKeepsThePriceAndRecordsStepAndMessage) {
  fake.on("POST", "/orders/B1/modify", Reply::json({{"message", "outside the price band"}}, 400));
  env.run(env.placement().reprice(row_of(env, "x1"), 5.0, 1));
  OrderRow r = row_of(env, "x1");
  EXPECT_EQ(r.price, "98");
  // The step is recorded though the price did not move: 98 is what the broker still works. The
  // refusal text takes the place of the message, so the reason can be seen on the order.
  EXPECT_EQ(r.step, 1);
  EXPECT_EQ(r.message, "outside the price band");
  auto sent = fake.requests();
  // The price asked for is 5 percent below the reference of 100, so 95. It is worked out from the
  // reference and not from the order's current 98.
  EXPECT_EQ(loads(sent.back().body), (Json{{"qty", 75}, {"price", "95"}}));
  ASSERT_FALSE(env.rec.of("order").empty());
  EXPECT_EQ(env.rec.of("order").back()["step"], 1);
}

TEST_F(LiveOrders, AnExitWalksUpItsStepsThenDrawsOneUrgentNotice) {
  fake.on("POST", "/orders/B1/modify", Reply::json({{"order_id", "B1"}}));
  auto modifies = [&] {
    int n = 0;
    for (const auto& c : calls()) n += c == "POST /orders/B1/modify";
    return n;
  };
  auto urgent = [&] {
    std::vector<Json> out;
    for (const Json& e : env.rec.of("notice"))
      if (e["level"] == "urgent") out.push_back(e);
    return out;
  };
  // The ages run 5, 5.5, 10, 10.5 and 40.5 seconds. At exactly 5 nothing happens, and past it the
  // single step moves the price to 95. At 10 the step still has its time, at 10.5 the notice goes
  // out, and at 40.5 there is neither a second notice nor another modify.
  env.time.advance(5);
  env.run(env.engine.operations().tick());
  EXPECT_EQ(modifies(), 0);
  env.time.advance(0.5);
  env.run(env.engine.operations().tick());
  EXPECT_EQ(modifies(), 1);
  EXPECT_EQ(row_of(env, "x1").price, "95");
  EXPECT_EQ(row_of(env, "x1").step, 1);
  env.time.advance(4.5);  // age 10: not yet past the last step
  env.run(env.engine.operations().tick());
  EXPECT_TRUE(urgent().empty());
  env.time.advance(0.5);
  env.run(env.engine.operations().tick());
  env.time.advance(30);
  env.run(env.engine.operations().tick());
  EXPECT_EQ(modifies(), 1);
  ASSERT_EQ(urgent().size(), 1u);
  EXPECT_EQ(urgent()[0]["problem"], "exit_open");
  // The price named is the one the step set, and the order is left working there: the notice asks
  // for attention and cancels nothing.
  EXPECT_EQ(urgent()[0]["text"], "s1: Exit still not filled: sell 75 NIFTY 2026-03-26 FUT at 95 (kept working at 5.0%)");
}

TEST_F(LiveOrders, UnusableTimingSettingsFallBackToTheDefaults) {
  env.set(Json{{"timing", {{"exit_steps_pct", Json::array({"x"})}, {"exit_step_s", "soon"}}}});
  test::LogCapture logs;
  // At 5.5 seconds the order is past the default step time, so reaching step 1 proves that the
  // defaults were used in place of "soon" and "x".
  env.time.advance(5.5);
  env.run(env.engine.operations().tick());
  env.run(env.engine.operations().tick());
  EXPECT_EQ(row_of(env, "x1").step, 1);
  auto warned = logs.messages("WARNING", "executor.engine");
  // Two ticks read the same bad settings but one warning is logged; otherwise the log would fill
  // at the rate of the ticks.
  EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                          [](const std::string& m) { return m.starts_with("unusable timing settings"); }),
            1);
}

}  // namespace
}  // namespace executor
