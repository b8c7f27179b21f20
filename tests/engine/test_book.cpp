// Applying an order book: matching by id and tag, lost orders, fills waiting
// for their average, quiet re-reads; group completion of refused entries;
// rows a stopped process left behind.
#include <gtest/gtest.h>

#include "executor/accounts/live_switch.h"
#include "executor/brokers/unknown_statuses.h"
#include "executor/core/json_reader.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/fake_broker.h"

namespace executor {
namespace test_book {

// KEY and INST describe the same contract and have to be changed together. The last part of KEY is
// empty, as a future has no strike.
const std::string KEY = "NFO|NIFTY|FUT|2026-03-26|";
const std::string INST = R"({"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "expiry": "2026-03-26", "lot_size": 75})";

// Feeds hand-made order books straight into _apply_book for one live account and checks the rows,
// events and acknowledgements that result. No broker is asked, so each test decides exactly what
// the book says.
class BookApply : public ::testing::Test {
 protected:
  BookApply() {
    env.add_live("L1");
    env.record();
    // The wait for a missing average price runs on this clock, so a test passes five seconds by
    // adding to mono_s.
    env.placement().set_mono([this] { return env.mono_s; });
  }
  // Inserts a buy of 75, with `extra` laid over the default columns. Tag and group are the same by
  // default, so a test with several orders must give the others their own where matching or group
  // completion matters.
  void order(const std::string& ref, const Json& extra) {
    Json cols = {{"inst", INST}, {"tag", "ABCD00001"}, {"group_id", "g1"}, {"price", "100"}};
    for (const auto& [k, v] : extra.items()) cols[k] = v;
    env.add_order(ref, "s1", "L1", KEY, "buy", 75, cols);
  }
  // Reads the row afresh on each call, so it shows what the last apply() left. The order must
  // exist, because the result is used unchecked.
  OrderRow row(const std::string& ref) {
    return OrderRow::from_row(*env.store.sql().one("SELECT * FROM orders WHERE order_ref=?", {ref}));
  }
  void apply(std::vector<OrderState> book) { env.run(env.tracking()._apply_book("L1", driver(), std::move(book))); }
  const brokers::BrokerDriver& driver() { return env.acc_env.drivers.order_driver("L1"); }
  // `status` has to be a word that broker_status knows, as its result is used unchecked. The
  // quantity matches the 75 of order(), so `filled` below 75 means a partial fill.
  static OrderState entry(const std::string& id, const std::string& status, std::int64_t filled,
                          std::optional<Decimal> avg, const std::string& tag = "") {
    OrderState e;
    e.broker_order_id = id;
    e.status = *broker_status(status);
    e.qty = 75;
    e.filled_qty = filled;
    e.avg_price = avg;
    e.tag = tag;
    return e;
  }
  test::EngineEnv env;
};

// A status word no table holds was noted by a book read (whichever read met
// it): the next book read of the engine tells the trader once, as a warning.
TEST(BookNotices, AnUnknownStatusWordIsToldOnceAsAWarning) {
  // Declared first, so that the setting is in place before the engine is built and is given back
  // only after it is gone.
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::TempDir dir;
  test::FakeBroker fake{dir.path()};
  // The book is empty, so the notice can only come from the noted status word.
  fake.on("GET", "/orders", test::Reply::json({{"data", Json::array()}}));
  test::EngineEnv env{fake.ca_file().string()};
  env.broker_origin = fake.origin();
  env.add_live("L1");
  env.acc_env.add("L1", "testbroker", Json::object(), Json{{"access_token", "t1"}});
  env.record();
  // Empties what earlier tests in this process may have noted; otherwise their words would be told
  // here too.
  brokers::take_unknown_statuses();
  // Blanks and case do not make a new word: both notes count as one, told as 'PARKED'.
  brokers::note_unknown_status("Upstox", " PARKED ");
  brokers::note_unknown_status("Upstox", "parked");
  // The first read tells the word and uses it up, so the second has nothing to say.
  for (int read = 0; read < 2; ++read) env.run(env.tracking().fetch_book("L1"));
  const auto notices = env.rec.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["level"], "warn");
  EXPECT_EQ(notices[0]["text"],
            "Upstox answered an order status this executor does not know: 'PARKED'; the order is kept as working");
}

TEST_F(BookApply, AnUnknownRowIsFoundByItsTagAndAnOpenOneNever) {
  order("o1", {{"status", "unknown"}, {"sent_at", env.engine.stamp()}});
  order("o2", {{"status", "open"}, {"tag", "ABCD00002"}});
  // The book carries the tag as the driver writes it, so it is made by the driver and not typed
  // out. The tag of o2 matches as well, but its row is "open", and only rows whose fate is unclear
  // are searched by tag.
  apply({entry("B1", "complete", 75, dec("101.5"), driver().make_tag("ABCD00001")),
         entry("B2", "complete", 75, dec("99"), driver().make_tag("ABCD00002"))});
  OrderRow r = row("o1");
  EXPECT_EQ(r.broker_order_id, "B1");
  EXPECT_EQ(r.status, OrderStatus::complete);
  EXPECT_EQ(r.applied_qty, 75);
  EXPECT_EQ(r.avg_price, "101.5");
  EXPECT_EQ(row("o2").status, OrderStatus::open);
  EXPECT_EQ(row("o2").applied_qty, 0);
  EXPECT_EQ(env.rec.of("fill"), std::vector<Json>{(Json{{"order_ref", "o1"}, {"qty", 75}, {"price", "101.5"}})});

  // The same book again writes nothing and says nothing.
  auto events = env.rec.events.size();
  // All 75 are already applied, so the difference is zero and no second fill is booked.
  apply({entry("B1", "complete", 75, dec("101.5"), driver().make_tag("ABCD00001"))});
  EXPECT_EQ(env.rec.events.size(), events);
  EXPECT_EQ(env.store.sql().q("SELECT * FROM fills").size(), 1u);
}

TEST_F(BookApply, AnUnknownRowMissingFromTheBookIsGivenUpAfterThreeMinutes) {
  order("o1", {{"status", "unknown"}, {"sent_at", env.engine.stamp()}, {"purpose", "close"}});
  order("o2", {{"status", "sent"}, {"sent_at", env.engine.stamp()}, {"tag", "ABCD00002"}, {"group_id", "g2"}});
  // The limit is 180 seconds: after 179 the row is still unknown, and after two more, at 181, it
  // is given up.
  env.time.advance(179);
  apply({});
  EXPECT_EQ(row("o1").status, OrderStatus::unknown);
  env.time.advance(2);
  apply({});
  EXPECT_EQ(row("o1").status, OrderStatus::failed);
  EXPECT_EQ(row("o1").message, "not found in the broker's order book 3 minutes after it was sent");
  EXPECT_EQ(row("o2").status, OrderStatus::sent);  // a "sent" row is never given up
  auto notices = env.rec.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["problem"], "order_failed");
  EXPECT_EQ(notices[0]["level"], "error");
  // As o1 was a closing order, its failure is also kept per day and account, naming the strategy
  // and symbol that are still held.
  EXPECT_EQ(env.store.kv().get("exit_failed:2026-03-02:L1", nullptr), Json::array({"s1|NIFTY"}));
  EXPECT_TRUE(reader::counts(env.store.kv().get("group_done:g1", false)));
}

TEST_F(BookApply, AFillWithoutAverageWaitsFiveSecondsThenBooksAtTheLimit) {
  order("o1", {{"status", "open"}, {"broker_order_id", "B1"}});
  // No average and an average of zero are treated alike. The row stays open although the broker
  // says complete, because closing it now would lose the fill.
  for (auto avg : {std::optional<Decimal>(), dec("0")}) {
    apply({entry("B1", "complete", 75, avg)});
    EXPECT_EQ(row("o1").applied_qty, 0);
    EXPECT_EQ(row("o1").status, OrderStatus::open);
  }
  env.mono_s += 5;
  apply({entry("B1", "complete", 75, std::nullopt)});
  EXPECT_EQ(row("o1").applied_qty, 75);
  EXPECT_EQ(row("o1").status, OrderStatus::complete);
  // With no average after the wait, the order's own limit of 100 is booked.
  EXPECT_EQ(FillRow::from_row(*env.store.sql().one("SELECT * FROM fills")).price, "100");
}

TEST_F(BookApply, PartialFillsBookTheDifferenceAndCompleteNeedsTheWholeQuantity) {
  order("o1", {{"status", "open"}, {"broker_order_id", "B1"}});
  // The broker says complete but reports 50 of 75. The row stays open, or the missing 25 would not
  // be booked later.
  apply({entry("B1", "complete", 50, dec("100"))});
  EXPECT_EQ(row("o1").status, OrderStatus::open);
  EXPECT_EQ(row("o1").filled_qty, 50);
  // The book gives running totals, so only 75 less the 50 already applied is booked, a second fill
  // of 25.
  apply({entry("B1", "complete", 75, dec("100"))});
  EXPECT_EQ(row("o1").status, OrderStatus::complete);
  auto fills = env.store.sql().q("SELECT qty FROM fills ORDER BY id");
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[1]["qty"], 25);
  // A book that reports less than already booked books nothing.
  order("o3", {{"status", "open"}, {"broker_order_id", "B3"}, {"applied_qty", 75}, {"group_id", "g3"}});
  // The difference is 50 less 75, which is negative. filled_qty follows the broker, while
  // applied_qty keeps what was really booked.
  apply({entry("B3", "open", 50, dec("100"))});
  EXPECT_EQ(row("o3").applied_qty, 75);
  EXPECT_EQ(row("o3").filled_qty, 50);
}

TEST_F(BookApply, ARefusedEntryIsReportedAndAcknowledgedOnce) {
  env.add_traded_alert("a1", 7, "L1");
  order("o1", {{"status", "open"}, {"broker_order_id", "B1"}, {"alert_id", "a1"}, {"message", R"({"ref": {}})"}});
  apply({entry("B1", "rejected", 0, std::nullopt)});
  EXPECT_EQ(row("o1").status, OrderStatus::rejected);
  ASSERT_EQ(env.rec.acks.size(), 1u);
  EXPECT_EQ(env.rec.acks[0].second,
            (Json{{"t", "ack_update"}, {"seq", 7}, {"id", "a1"}, {"account", "L1"}, {"result", "rejected"},
                  {"reason", "broker_rejected"}, {"text", ""}, {"alert_result", "rejected"}}));
  auto notices = env.rec.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["problem"], "entry_rejected");
  EXPECT_EQ(notices[0]["text"],
            "s1: Entry rejected on L1: the broker refused the orders. Nothing was bought or sold there, so the strategy "
            "is flat on L1.");
  EXPECT_EQ(env.store.sql().one("SELECT result, reason FROM alerts")->at("reason"), "broker_rejected");
  // The group was already finished by the rejection, so finishing it again must not send a second
  // acknowledgement.
  env.run(env.tracking()._group_maybe_done("g1"));
  EXPECT_EQ(env.rec.acks.size(), 1u);

  // The broker's own words, on one line, are the reason.
  order("o2", {{"status", "open"}, {"broker_order_id", "B2"}, {"group_id", "g2"}});
  // entry() takes no message, so the state is completed in a lambda called on the spot. It can do
  // without a capture because entry() is static.
  apply({[] {
    OrderState e = entry("B2", "rejected", 0, std::nullopt);
    e.message = "  Margin\n  short  ";
    return e;
  }()});
  // The row keeps the inner line break and loses only the blanks at both ends; the notice joins
  // the words into one line.
  EXPECT_EQ(row("o2").message, "Margin\n  short");
  EXPECT_NE(env.rec.of("notice").back()["text"].get<std::string>().find("Entry rejected on L1: Margin short."),
            std::string::npos);
}

TEST_F(BookApply, RowsLeftByAStoppedProcessFailOrAreLookedForByTag) {
  env.add_paper("P1");
  order("o1", {});
  order("o2", {{"status", "sent"}, {"group_id", "g2"}});
  env.add_order("p1", "s1", "P1", KEY, "buy", 75, {{"inst", INST}, {"group_id", "g3"}});
  // o1 was never sent and can simply fail. o2 may have reached the broker, so it becomes unknown
  // and is searched by its tag. The paper order is left alone and not counted, which gives 2.
  EXPECT_EQ(env.engine.placement().resume_orders(), 2);
  // The rows are checked only after the work started by resume_orders() has ended.
  env.run(env.engine.placement().tasks().join());
  EXPECT_EQ(row("o1").status, OrderStatus::failed);
  EXPECT_EQ(row("o1").message, "not placed: the executor stopped before sending it");
  EXPECT_EQ(row("o2").status, OrderStatus::unknown);
  EXPECT_EQ(row("o2").message, "no reply: the executor stopped during the call");
  EXPECT_EQ(row("p1").status, OrderStatus::new_);
}

}  // namespace
}  // namespace executor
