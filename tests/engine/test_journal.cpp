// One paper order from the journal to the booked fill, the journal with
// slicing switched off, and order books with odd entries.
#include <gtest/gtest.h>

#include "executor/brokers/paper/paper.h"
#include "executor/core/json_reader.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"

namespace executor {
namespace test_journal {

Instrument option(std::optional<std::int64_t> freeze = std::nullopt) {
  return Instrument("NFO", "NIFTY", "CE", "2026-03-26", "22000", 50, std::nullopt, std::nullopt, freeze);
}

class Journal : public ::testing::Test {
 protected:
  Journal() {
    env.add_strategy("s1", Json{{"code", "ABCD"}});
    env.add_paper("P1");
    env.record();
  }
  std::vector<OrderRow> journal(std::int64_t qty, const Json& ref = Json::object()) {
    return env.placement().journal("a1", env.engine.registry().strategy("s1"), "P1",
                                   {Planned{option(1800), Side::buy, qty, Purpose::open, ref}}, "NRML");
  }
  test::EngineEnv env;
};

TEST_F(Journal, APaperOrderGoesFromNewToCompleteAndItsFillIsBookedOnce) {
  auto rows = journal(50, Json{{"price", 100}});
  ASSERT_EQ(rows.size(), 1u);
  env.run(env.placement().execute_group(rows[0].group_id));

  std::vector<std::string> statuses;
  for (const Json& e : env.rec.of("order"))
    if (e.contains("status")) statuses.push_back(e["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"sent", "open", "complete"}));
  auto o = OrderRow::from_row(*env.store.sql().one("SELECT * FROM orders"));
  EXPECT_EQ(o.price, "102");  // the alert's 100 plus the 2 % buffer
  EXPECT_EQ(o.filled_qty, 50);
  EXPECT_EQ(o.applied_qty, 50);
  EXPECT_EQ(o.avg_price, "100");  // the paper exchange fills at the ask
  EXPECT_EQ(env.rec.of("fill"), std::vector<Json>{(Json{{"order_ref", o.order_ref}, {"qty", 50}, {"price", "100"}})});
  auto b = PositionRow::from_row(*env.store.sql().one("SELECT * FROM book"));
  EXPECT_EQ(b.qty, 50);
  EXPECT_EQ(b.avg_price, "100");
  EXPECT_EQ(env.store.sql().q("SELECT * FROM fills").size(), 1u);
  EXPECT_TRUE(reader::counts(env.store.kv().get("group_done:" + rows[0].group_id, false)));

  // Reading the same book again books, writes and says nothing.
  const auto events = env.rec.events.size();
  env.run(env.engine.tracking().read_and_apply("P1", true));
  EXPECT_EQ(env.rec.events.size(), events);
  EXPECT_EQ(env.store.sql().q("SELECT * FROM fills").size(), 1u);
}

// After each place the desk reads only what changed in the paper book: every
// fill is still booked once, and the book it keeps is what a whole read gives,
// here with an order placed outside the desk that a later read fills.
TEST_F(Journal, ReadsOfChangesBookEachFillAsAWholeReadWould) {
  brokers::Paper drv;
  const brokers::Account acct{"P1", "paper"};
  OrderAck outside = drv.parse_place(
      brokers::EXCHANGE.handle(drv.place(acct, Order{"r", option(), Side::buy, 50, Decimal("90")}, drv.symbol_for(option(), {}))));
  ASSERT_TRUE(outside.ok);
  // The second alert's price fills the outside order at the read after its place.
  for (const auto& [alert, price] : {std::pair{"a1", 100}, std::pair{"a2", 89}, std::pair{"a3", 89}}) {
    auto rows =
        env.placement().journal(alert, env.engine.registry().strategy("s1"), "P1",
                                {Planned{option(), Side::buy, 50, Purpose::open, Json{{"price", price}}}}, "NRML");
    env.run(env.placement().execute_group(rows[0].group_id));
  }
  for (const Json& r : env.store.sql().q("SELECT * FROM orders")) {
    auto o = OrderRow::from_row(r);
    EXPECT_EQ(o.status, OrderStatus::complete) << o.order_ref;
    EXPECT_EQ(o.applied_qty, 50) << o.order_ref;
  }
  EXPECT_EQ(env.store.sql().q("SELECT * FROM fills").size(), 3u);
  EXPECT_EQ(PositionRow::from_row(*env.store.sql().one("SELECT * FROM book")).qty, 150);
  auto whole = drv.parse_order_book(brokers::EXCHANGE.handle(drv.order_book(acct)));
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0].status, BrokerStatus::complete);
  EXPECT_EQ(env.engine.tracking().recent_book("P1", 1e9), whole);
}

TEST_F(Journal, WithSlicingOffAQuantityAboveTheFreezeLimitIsOneOrder) {
  env.set(Json{{"orders", Json{{"slice_above_freeze", false}}}});
  auto rows = journal(4000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].qty, 4000);
  env.set(Json{{"orders", Json{{"slice_above_freeze", true}}}});
  EXPECT_EQ(journal(4000).size(), 3u);
}

TEST(OddBooks, RepeatedEntriesAndUnknownWordsAreReadAsTheRulesSay) {
  struct Entry {
    std::string id, tag, status;
    std::int64_t filled;
    std::optional<std::string> avg;
  };
  struct Case {
    std::string name, row_status;
    std::vector<Entry> book;
    std::string status, broker_id;
    std::int64_t booked;
  };
  const std::vector<Case> cases = {
      {"the later of two entries with one id wins", "open",
       {{"B1", "", "open", 0, std::nullopt}, {"B1", "", "complete", 75, "100"}}, "complete", "B1", 75},
      {"the later of two entries with one tag wins", "unknown",
       {{"X1", "T1", "open", 0, std::nullopt}, {"X2", "T1", "complete", 75, "100"}}, "complete", "X2", 75},
      // A word the adapter did not map reaches the engine as "pending": it
      // changes no status; the fill counts.
      {"an unknown status word", "open", {{"B1", "", "pending", 25, "100"}}, "open", "B1", 25},
      {"pending", "open", {{"B1", "", "pending", 0, std::nullopt}}, "open", "B1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EngineEnv env;
    env.add_paper("P1");
    const Instrument inst = option();
    env.add_order("o1", "s1", "P1", inst.key(), "buy", 75,
                  Json{{"inst", dumps(inst.to_dict())}, {"status", c.row_status}, {"tag", "T1"},
                       {"broker_order_id", c.row_status == "unknown" ? "" : "B1"}, {"sent_at", env.engine.stamp()}});
    const brokers::BrokerDriver& d = env.acc_env.drivers.order_driver("P1");
    std::vector<OrderState> book;
    for (const Entry& e : c.book) {
      OrderState s;
      s.broker_order_id = e.id;
      s.tag = e.tag.empty() ? "" : d.make_tag(e.tag);
      s.status = *broker_status(e.status);
      s.qty = 75;
      s.filled_qty = e.filled;
      if (e.avg) s.avg_price = dec(*e.avg);
      book.push_back(s);
    }
    env.run(env.tracking()._apply_book("P1", d, book));
    auto o = OrderRow::from_row(*env.store.sql().one("SELECT * FROM orders"));
    EXPECT_EQ(text(o.status), c.status);
    EXPECT_EQ(o.broker_order_id, c.broker_id);
    EXPECT_EQ(o.applied_qty, c.booked);
    EXPECT_EQ(env.store.sql().q("SELECT * FROM fills").size(), c.booked ? 1u : 0u);
  }
}

// The copy's look-ups by id and by tag, after a whole read and after each
// merge of changes, find what a reader of the whole book finds: the last
// record of that id or tag.
TEST(BookCopyLookUps, AfterEveryMergeFindWhatAWholeReadWould) {
  auto rec = [](std::string id, std::string tag, std::int64_t filled = 0) {
    OrderState s;
    s.broker_order_id = std::move(id);
    s.tag = std::move(tag);
    s.filled_qty = filled;
    return s;
  };
  const std::vector<std::pair<std::string, std::vector<OrderState>>> merges = {
      {"new records, one tag twice", {rec("B3", "T1"), rec("B4", "T3")}},
      {"a record changed in place", {rec("B1", "T1", 75)}},
      {"the last holder of a tag takes another", {rec("B3", "T4")}},
      {"a tag dropped and one id listed twice", {rec("B2", ""), rec("B5", "T2"), rec("B5", "T2", 10)}},
      {"nothing", {}},
  };
  brokers::BookCopy copy;
  copy.replace({rec("B1", "T1"), rec("B2", "T2"), rec("B1", "T1", 5)}, "m0");
  const std::vector<std::string> ids = {"B1", "B2", "B3", "B4", "B5", "B9"}, tags = {"T1", "T2", "T3", "T4", "T9", ""};
  auto expect_found = [&](const std::string& step) {
    for (const std::string& id : ids) {
      const OrderState* want = nullptr;
      for (const OrderState& o : copy.orders())
        if (o.broker_order_id == id) want = &o;
      EXPECT_EQ(copy.find_id(id), want) << step << ": " << id;
    }
    for (const std::string& tag : tags) {
      const OrderState* want = nullptr;
      for (const OrderState& o : copy.orders())
        if (!tag.empty() && o.tag == tag) want = &o;
      EXPECT_EQ(copy.find_tag(tag), want) << step << ": " << tag;
    }
  };
  expect_found("whole");
  for (const auto& [step, changed] : merges) {
    copy.merge(changed, step);
    expect_found(step);
  }
  EXPECT_EQ(copy.find_tag("T4")->broker_order_id, "B3") << "the cases move a tag";
}

}  // namespace
}  // namespace executor
