// The order journal, limit prices, placing on the paper exchange, and fill
// accounting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/store/sql/sql.h"
#include "tests/support/broker_replies.h"
#include "tests/support/engine_env.h"
#include "tests/support/engine_peer.h"

namespace executor {
namespace test_execution {

// One NIFTY call with a lot size and freeze quantity to choose. Calls with the same arguments give
// equal contracts, so tests call it again instead of keeping the object.
Instrument option(std::int64_t lot = 75, std::optional<std::int64_t> freeze = std::nullopt) {
  return Instrument("NFO", "NIFTY", "CE", "2026-03-26", "22000", lot, std::nullopt, std::nullopt, freeze);
}

// Each test gets its own environment with one strategy, s1, and one paper account, P1. The
// strategy's code ABCD is the prefix of the order tags that the tests below expect.
class Execution : public ::testing::Test {
 protected:
  Execution() {
    env.add_strategy("s1", Json{{"code", "ABCD"}});
    env.add_paper("P1");
  }
  test::EngineEnv env;
  // Declared after env because members are initialised in the order of declaration, and this
  // reference is taken from env.
  Engine& engine = env.engine;
  Strategy s() { return engine.registry().strategy("s1"); }
  // Rows come back in the order they were written, so orders().back() is the newest order and
  // orders()[0] the first.
  std::vector<Json> orders() { return env.store.sql().q("SELECT * FROM orders ORDER BY rowid"); }
};

TEST_F(Execution, JournalSlicesUnderTheFreezeLimitWithConsecutiveTags) {
  struct Case {
    std::int64_t qty, lot, freeze;
    std::vector<std::int64_t> slices;
  };
  // A slice is the freeze limit rounded down to whole lots: with lots of 75 and a limit of 1000
  // that is 13 lots, or 975, so 1950 becomes two slices. A limit of 30 below the lot of 50 still
  // gives slices of one lot. A limit of 0 means no slicing, and a quantity of 0 writes no row.
  const std::vector<Case> cases = {{4000, 50, 1800, {1800, 1800, 400}},
                                   {1950, 75, 1000, {975, 975}},
                                   {100, 50, 30, {50, 50}},
                                   {400, 50, 0, {400}},
                                   {0, 50, 1800, {}}};
  // The counter runs on across the cases because tags do too: 3 + 2 + 2 + 1 + 0 slices take
  // ABCD00001 to ABCD00008.
  int n = 0;
  for (const Case& c : cases) {
    auto rows = env.placement().journal("a1", s(), "P1",
                                        {Planned{option(c.lot, c.freeze), Side::buy, c.qty, Purpose::open}}, "NRML");
    ASSERT_EQ(rows.size(), c.slices.size()) << c.qty;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].qty, c.slices[i]);
      EXPECT_EQ(rows[i].tag, fmt::format("ABCD{:05}", ++n));
      EXPECT_EQ(rows[i].status, OrderStatus::new_);
      // The slices of one call share a group id, which is what execute_group is given to place
      // them together.
      EXPECT_EQ(rows[i].group_id, rows[0].group_id);
      // While an order is still new, its message column holds the plan's price reference as JSON,
      // here an empty one. A failed order has its reason in the same column.
      EXPECT_EQ(rows[i].message, R"({"ref": {}})");
      // Each contract in turn is stored as its own text.
      EXPECT_EQ(rows[i].inst, dumps(option(c.lot, c.freeze).to_dict()));
    }
  }
  EXPECT_EQ(orders().size(), static_cast<std::size_t>(n));
}

TEST_F(Execution, TagsCountRowsWrittenElsewhereAndNoneRolledBack) {
  auto tag = [&] {
    return env.placement()
        .journal("a1", s(), "P1", {Planned{option(50), Side::buy, 50, Purpose::open}}, "NRML")
        .front()
        .tag;
  };
  EXPECT_EQ(tag(), "ABCD00001");
  // A row the journal did not write, as an adopted broker order is.
  env.add_order("x1", "s1", "P1", option().key(), "buy", 50, Json{{"status", "complete"}});
  // The row added above takes a place in the count, so 2 is skipped.
  EXPECT_EQ(tag(), "ABCD00003");
  // A journal undone with the transaction around it leaves no number taken.
  EXPECT_THROW(env.store.transaction([&] {
    // Inside the transaction the number 4 is really handed out. The throw then removes the row,
    // and the next call has to give 4 again, so a count kept outside the database would have to be
    // undone as well.
    EXPECT_EQ(tag(), "ABCD00004");
    throw std::runtime_error("a later step failed");
  }),
               std::runtime_error);
  EXPECT_EQ(tag(), "ABCD00004");
  // The four rows are tags 1, 3 and 4 and the row x1. The rolled-back order left none.
  EXPECT_EQ(orders().size(), 4u);
}

TEST_F(Execution, TagsGoOnUnderAStrategysNewIdAfterARename) {
  env.store.sql().x("UPDATE strategies SET source='zentrovia' WHERE id='s1'");
  auto tag = [&](const std::string& sid) {
    return env.placement()
        .journal("a1", engine.registry().strategy(sid), "P1", {Planned{option(50), Side::buy, 50, Purpose::open}}, "NRML")
        .front()
        .tag;
  };
  // Two orders go out under the old id first, so that a count started afresh for the new id would
  // repeat ABCD00001.
  EXPECT_EQ(tag("s1"), "ABCD00001");
  EXPECT_EQ(tag("s1"), "ABCD00002");
  // The signal service renames the strategy: its rows and its code move to
  // the new id, whose next order must not repeat a tag the broker has seen.
  ASSERT_EQ(engine.rename_strategies(Json::array({Json{{"old_id", "s1"}, {"client", "8"}, {"id", "s1"}}})), 1);
  // The new id joins client and id as "8:s1". Its count goes on at 3 because the two earlier rows
  // now belong to it.
  EXPECT_EQ(tag("8:s1"), "ABCD00003");
  EXPECT_EQ(tag("8:s1"), "ABCD00004");
  std::set<std::string> tags;
  // insert reports false in its second part when the tag is already in the set, so a repeated tag
  // fails here by name.
  for (const Json& o : orders()) EXPECT_TRUE(tags.insert(o["tag"].get<std::string>()).second) << o["tag"];
}

TEST_F(Execution, LimitPriceMovesByThePercentAndRoundsToTheTick) {
  struct Case {
    Side side;
    std::optional<std::string> bid, ask, ltp;
    double pct;
    std::string want;
  };
  // A buy starts from the ask and moves up: 101.30 * 1.02 = 103.326, which becomes 103.35 on a
  // tick of 0.05. A sell starts from the bid and moves down: 100 * 0.98 = 98. A bid of 0.05 less 5
  // % would be 0.0475, but the limit stays at one tick and not at 0. With no ask, the last price
  // serves: 99.95 * 1.002 = 100.1499 gives 100.15.
  const std::vector<Case> cases = {{Side::buy, std::nullopt, "101.30", std::nullopt, 2.0, "103.35"},
                                   {Side::sell, "100.00", std::nullopt, std::nullopt, 2.0, "98"},
                                   {Side::sell, "0.05", std::nullopt, std::nullopt, 5.0, "0.05"},
                                   {Side::buy, std::nullopt, std::nullopt, "99.95", 0.2, "100.15"}};
  for (const Case& c : cases) {
    Quote q;
    if (c.bid) q.bid = dec(*c.bid);
    if (c.ask) q.ask = dec(*c.ask);
    if (c.ltp) q.ltp = dec(*c.ltp);
    EXPECT_EQ(dec_str(env.placement()._limit(option(), c.side, q, c.pct)), c.want) << c.want;
  }
  // With no bid, ask or last price there is nothing to start from, and the call throws instead of
  // returning a zero limit.
  EXPECT_THROW(env.placement()._limit(option(), Side::buy, Quote{}, 2.0), brokers::BrokerError);
}

TEST_F(Execution, PaperEntryIsSentAtItsLimitAndEntriesBeyondTheBandFail) {
  // Recording has to start before the order is placed, or the "sent" event checked below would be
  // missed.
  env.record();
  auto ok = env.placement().journal("a1", s(), "P1",
                                    {Planned{option(), Side::buy, 75, Purpose::open, Json{{"price", 100}}}}, "NRML");
  // Journalling only writes the row. The order is priced and sent when its group is executed.
  env.run(env.placement().execute_group(ok[0].group_id));
  auto row = OrderRow::from_row(orders()[0]);
  // The alert's price of 100 plus the 2 % margin for a buy.
  EXPECT_EQ(row.price, "102");
  EXPECT_FALSE(row.sent_at.empty());
  // How far the paper order gets after sending is left open. The test only rules out that it was
  // never tried or that it failed.
  EXPECT_NE(row.status, OrderStatus::new_);
  EXPECT_NE(row.status, OrderStatus::failed);
  ASSERT_FALSE(env.rec.of("order").empty());
  EXPECT_EQ(env.rec.of("order")[0]["status"], "sent");

  // The alert said 100; a market of 110.05 is more than 10 % away.
  Planned far{option(), Side::buy, 75, Purpose::open, Json{{"price", 100}, {"bid", "110.05"}, {"ask", "110.05"}}};
  auto refused = env.placement().journal("a2", s(), "P1", {far}, "NRML");
  env.run(env.placement().execute_group(refused[0].group_id));
  auto r2 = OrderRow::from_row(orders()[1]);
  EXPECT_EQ(r2.status, OrderStatus::failed);
  EXPECT_EQ(r2.message, "ref_price_off: market 110.05 vs alert 100");
}

// A paper entry for a contract that cannot exist fails with its sentence
// before anything reaches the paper exchange; a known underlying in any
// case, or a close of something already held, goes through.
TEST_F(Execution, PaperRefusesEntriesForContractsThatCannotExist) {
  struct Case {
    const char* name;
    Instrument inst;
    Json ref;
    Purpose purpose;
    std::string message;  // "" when the order goes out
  };
  // The same contract opens the list and closes it. Only the purpose differs, which shows that the
  // check on the underlying applies to entries and lets a closing order pass.
  const Instrument foo("NFO", "FOOBARXYZ", "FUT", "2026-03-26", std::nullopt, 75);
  const std::vector<Case> cases = {
      {"unknown underlying", foo, Json{{"price", 100}}, Purpose::open,
       "FOOBARXYZ is not an index or stock with derivatives on NSE, so " + foo.label() +
           " cannot be traded, not even on paper"},
      {"negative price", option(), Json{{"price", -5}}, Purpose::open,
       "The price -5 is below 0: " + option().label() + " cannot trade there"},
      {"lower-case index", Instrument("NFO", "nifty", "FUT", "2026-03-26", std::nullopt, 75), Json{{"price", 100}},
       Purpose::open, ""},
      {"F&O stock", Instrument("NFO", "RELIANCE", "FUT", "2026-03-26", std::nullopt, 500), Json{{"price", 100}},
       Purpose::open, ""},
      {"closing what is held", foo, Json{{"price", 100}}, Purpose::close, ""},
  };
  // Each case gets its own alert id, x1 to x5, so its order does not count as part of an earlier
  // alert.
  int n = 0;
  for (const Case& c : cases) {
    auto rows = env.placement().journal(
        fmt::format("x{}", ++n), s(), "P1",
        {Planned{c.inst, c.purpose == Purpose::close ? Side::sell : Side::buy, c.inst.lot_size(), c.purpose, c.ref}},
        "NRML");
    env.run(env.placement().execute_group(rows[0].group_id));
    // The quantity is one lot, so each case writes one row and the newest row is the one under
    // test.
    const auto row = OrderRow::from_row(orders().back());
    if (c.message.empty()) {
      EXPECT_NE(row.status, OrderStatus::failed) << c.name << ": " << row.message;
      // A filled sent_at is the proof that the order went out. It stays empty for the refused
      // cases, where the status alone would not tell a refusal before sending from one after it.
      EXPECT_FALSE(row.sent_at.empty()) << c.name;
    } else {
      EXPECT_EQ(row.status, OrderStatus::failed) << c.name;
      EXPECT_EQ(row.message, c.message) << c.name;
      EXPECT_TRUE(row.sent_at.empty()) << c.name;
    }
  }
}

// An alert none of whose orders went out did not trade: its stored outcome
// says they were not sent, in the executor's own words, whether the group
// held entries or only closing orders.
TEST_F(Execution, AnAlertWhoseOrdersWereNeverSentIsNotLeftTraded) {
  const Instrument foo("NFO", "FOOBARXYZ", "FUT", "2026-03-26", std::nullopt, 75);
  // The environment's day is 2026-03-02, so this contract has already expired. Closing orders skip
  // the check that stops foo, and this gives the closing case a reason of its own to fail.
  const Instrument gone("NFO", "NIFTY", "FUT", "2026-02-26", std::nullopt, 75);
  struct Case {
    const char* id;
    Instrument inst;
    Purpose purpose;
    std::string text;
  };
  const Case cases[] = {
      {"e1", foo, Purpose::open,
       "FOOBARXYZ is not an index or stock with derivatives on NSE, so " + foo.label() +
           " cannot be traded, not even on paper"},
      {"c1", gone, Purpose::close, "contract expired on 2026-02-26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The alert is stored as "traded" before its orders are placed, both in its own columns and in
    // its per-account entry. Executing the group has to correct both places.
    const Json planned_for = Json{{"account", "P1"}, {"strategy", "s1"}, {"result", "traded"}, {"reason", ""}};
    env.store.sql().upsert("alerts",
                           Json{{"id", c.id},
                                {"source", "test"},
                                {"result", "traded"},
                                {"reason", ""},
                                {"detail", dumps(Json{{"accounts", Json::array({planned_for})}})}},
                           "id");
    // The journal gets the id of the stored alert, which is how the failed order finds the outcome
    // it has to change.
    auto rows = env.placement().journal(
        c.id, s(), "P1",
        {Planned{c.inst, c.purpose == Purpose::close ? Side::sell : Side::buy, 75, c.purpose, Json{{"price", 100}}}},
        "NRML");
    env.run(env.placement().execute_group(rows[0].group_id));
    // If the order did not fail, the checks on the alert below would have no meaning, so the case
    // stops here.
    ASSERT_EQ(OrderRow::from_row(orders().back()).status, OrderStatus::failed);
    const auto alert = env.store.sql().one("SELECT result, reason, detail FROM alerts WHERE id=?", {c.id});
    ASSERT_TRUE(alert);
    EXPECT_EQ((*alert)["result"], "rejected");
    EXPECT_EQ((*alert)["reason"], "not_sent");
    // The detail column is JSON held as text and has to be parsed again. The account entry carries
    // the short code "not_sent" as well as the full sentence of the failed order.
    const Json account = loads((*alert)["detail"].get<std::string>())["accounts"][0];
    EXPECT_EQ(account["result"], "rejected");
    EXPECT_EQ(account["reason"], "not_sent");
    EXPECT_EQ(account["text"], c.text);
  }
}

TEST_F(Execution, PollReadsOnlyForOrdersAtTheBrokerAndRemembersTheBook) {
  // The age of a book is measured on this hand-moved clock, so the limit of 5 seconds can be
  // tested without waiting.
  test::EnginePeer(engine).placement().set_mono([this] { return env.mono_s; });
  int heard = 0;
  // This listener throws on purpose, ahead of the one that counts. The count must still reach 1
  // and the read must still succeed, so one broken listener may not stop the others.
  engine.tracking().add_book_listener([](const std::string&, const std::vector<OrderState>&) { throw std::logic_error("x"); });
  engine.tracking().add_book_listener([&](const std::string&, const std::vector<OrderState>&) { ++heard; });
  env.placement().journal("a1", s(), "P1", {Planned{option(), Side::buy, 75, Purpose::open}}, "NRML");
  // The journalled order was never sent. It counts as working in the executor's own list, but not
  // as an order at the broker, so there is nothing to poll for.
  EXPECT_FALSE(engine.tracking().has_working("P1"));
  EXPECT_EQ(env.tracking()._working("P1").size(), 1u);
  // A null result means that no read took place, which the empty list of book reads confirms.
  // Passing true below forces the read all the same.
  EXPECT_EQ(env.run(engine.tracking().read_and_apply("P1")), nullptr);
  EXPECT_TRUE(test::OrderTrackingPeer(engine).book_reads().empty());
  EXPECT_NE(env.run(engine.tracking().read_and_apply("P1", true)), nullptr);
  ASSERT_TRUE(engine.tracking().book_read("P1"));
  EXPECT_TRUE(engine.tracking().book_read("P1")->ok);
  EXPECT_EQ(heard, 1);
  env.mono_s += 5;
  // The limit is inclusive: a book exactly 5 seconds old is still recent, and one of 5.01 seconds
  // is not. An account whose book was never read has none.
  EXPECT_TRUE(engine.tracking().recent_book("P1", 5).has_value());
  env.mono_s += 0.01;
  EXPECT_FALSE(engine.tracking().recent_book("P1", 5).has_value());
  EXPECT_FALSE(engine.tracking().recent_book("P2", 5).has_value());
}

TEST_F(Execution, ALiveQuoteFallsBackToTheAlertsPriceRememberedForTheDay) {
  env.add_live("L1");  // its broker is unreachable
  Quote q = env.run(env.placement().quote("L1", option(), Json{{"price", 250}}));
  EXPECT_EQ(q.src, "alert");
  // The alert gives one price, and it stands in for both sides of the market.
  EXPECT_EQ(q.bid, dec("250"));
  // The reference is kept under the contract's key together with its day. The day is what later
  // decides whether it may still be used.
  EXPECT_EQ(q.ask, dec("250"));
  EXPECT_EQ(env.store.kv().get("lastref:" + option().key(), nullptr),
            (Json{{"day", "2026-03-02"}, {"ref", Json{{"price", 250}}}}));
  // Unusable values count as absent: today's stored reference serves.
  EXPECT_EQ(env.run(env.placement().quote("L1", option(), Json{{"price", "NaN"}, {"bid", 0}, {"ask", -3}})).ltp,
            dec("250"));
  const std::string failed = "No price for " + option().label() + " (broker quote failed and the alert has none)";
  // With the fallback switched off, neither the alert's own price of 250 nor the reference stored
  // for today may be used.
  env.set(Json{{"pricing", Json{{"fallback_to_alert_ref", false}}}});
  EXPECT_EQ(test::refusal_of(env, env.placement().quote("L1", option(), Json{{"price", 250}})), failed);
  env.set(Json{{"pricing", Json{{"fallback_to_alert_ref", true}}}});
  // The fallback is on again, so the refusal that follows comes from the date alone: the stored
  // reference belongs to the day before.
  env.set_local(2026, 3, 3);
  EXPECT_EQ(test::refusal_of(env, env.placement().quote("L1", option(), Json::object())), failed);
}

// An entry with no price to limit it at fails before it is sent, and its
// row tells the trader why in the words the quote refused with: a live
// account's broker gave none, or the paper exchange has none of its own.
TEST_F(Execution, AnEntryWithNoPriceFailsWithTheReasonOnItsRow) {
  env.add_live("L1");  // its broker is unreachable
  const std::string label = option().label();
  const struct {
    const char* account;
    std::string sentence;
  } cases[] = {
      {"L1", "No price for " + label + " (broker quote failed and the alert has none)"},
      {"P1", "No price for " + label + " (no broker price and no alert price today)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    // The quote is asked for directly first, to fix the sentence. The order placed after it must
    // then carry the same words on its row.
    EXPECT_EQ(test::refusal_of(env, env.placement().quote(c.account, option(), Json::object())), c.sentence);
    auto rows = env.placement().journal(std::string("n-") + c.account, s(), c.account,
                                        {Planned{option(), Side::buy, 75, Purpose::open}}, "NRML");
    env.run(env.placement().execute_group(rows[0].group_id));
    const OrderRow row = OrderRow::from_row(orders().back());
    EXPECT_EQ(row.status, OrderStatus::failed);
    EXPECT_EQ(row.message, c.sentence);
    // The failure came while pricing, so no time of sending may be recorded.
    EXPECT_TRUE(row.sent_at.empty());
  }
}

// An order's quote keeps its alert's reference with the alert's own time;
// the same reference of the same day, whatever time it was kept with, is
// not written again, so the decision's record (and its time) stands.
TEST_F(Execution, AQuoteKeepsTheAlertsTimeAndWritesNoEqualReferenceAgain) {
  env.add_live("L1");
  const std::string key = "lastref:" + option().key();
  const Json ref{{"price", 250}};
  struct Case {
    const char* what;
    Json stored;  // before the quote, or null
    Json ref;
    const char* alert_at;
    Json want;
  };
  // The decision kept its reference at 09:20:55 and the quote comes with 09:20:56. An unchanged
  // record therefore still shows the earlier time.
  const Json decided{{"day", "2026-03-02"}, {"ref", ref}, {"at", "2026-03-02T09:20:55.000+05:30"}};
  const Json older{{"day", "2026-03-02"}, {"ref", ref}};  // kept before records had their time
  // A different price or a different day makes the record new and has it written again. In the
  // last case the alert has no time, and the new record then has no "at" field, not an empty one
  // or yesterday's.
  const Case cases[] = {
      {"none yet", nullptr, ref, "2026-03-02T09:21:00.000+05:30",
       Json{{"day", "2026-03-02"}, {"ref", ref}, {"at", "2026-03-02T09:21:00.000+05:30"}}},
      {"the decision's", decided, ref, "2026-03-02T09:20:56.000+05:30", decided},
      {"one without a time", older, ref, "2026-03-02T09:20:56.000+05:30", older},
      {"another price", decided, Json{{"price", 260}}, "2026-03-02T09:40:00.000+05:30",
       Json{{"day", "2026-03-02"}, {"ref", Json{{"price", 260}}}, {"at", "2026-03-02T09:40:00.000+05:30"}}},
      {"yesterday's", Json{{"day", "2026-03-01"}, {"ref", ref}, {"at", "2026-03-01T10:00:00.000+05:30"}}, ref, "",
       Json{{"day", "2026-03-02"}, {"ref", ref}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Null stands for no record. It has to be erased because the cases share one store and the key
    // may still hold an earlier case's value.
    if (c.stored.is_null()) {
      env.store.kv().erase(key);
    } else {
      env.store.kv().put(key, c.stored);
    }
    // The version is taken after the case's own setup has written to the store, so a change from
    // here on can only come from the quote.
    const std::uint64_t before = env.store.version("kv");
    env.run(env.placement().quote("L1", option(), c.ref, false, nullptr, c.alert_at));
    EXPECT_EQ(env.store.kv().get(key, nullptr), c.want);
    if (c.want == c.stored) {
      // Reading the record back cannot tell an untouched value from the same value written twice.
      // The table's version can.
      EXPECT_EQ(env.store.version("kv"), before);
    }
  }
}

TEST(FillAccounting, PositionsAndRealizedFollowEachFill) {
  test::EngineEnv env;
  struct Step {
    std::string side;
    std::int64_t qty;
    std::string price;
    std::int64_t pos;
    std::string avg, realized, fill_realized;
  };
  // Two buys average to 100.5. Selling 50 at 110 realizes 50 * 9.5 = 475 and leaves the average
  // alone. Selling 150 at 90 closes the remaining 100 at a loss of 100 * 10.5 = 1050 and opens a
  // short of 50 at 90. Buying that back at 80 earns 50 * 10 = 500, for a total of 475 - 1050 + 500
  // = -75, and a flat position has the average 0.
  const std::vector<Step> steps = {{"buy", 75, "100", 75, "100", "0", "0"},
                                   {"buy", 75, "101", 150, "100.5", "0", "0"},
                                   {"sell", 50, "110", 100, "100.5", "475", "475"},
                                   {"sell", 150, "90", -50, "90", "-575", "-1050"},
                                   {"buy", 50, "80", 0, "0", "-75", "500"}};
  int i = 0;
  for (const Step& st : steps) {
    std::string ref = "o" + std::to_string(++i);
    // Each step is an order of its own, filled in one go, on the same strategy, account and
    // contract, so the steps build on one position.
    env.add_order(ref, "s1", "P1", "NFO|NIFTY|FUT|2026-03-26|", st.side, st.qty, Json{{"inst", "{}"}});
    OrderRow w = OrderRow::from_row(*env.store.sql().one("SELECT * FROM orders WHERE order_ref=?", {ref}));
    env.tracking()._apply_fill(w, st.qty, dec(st.price));
    // The query needs no condition because the steps share a single book row, also after the
    // position has turned from long to short.
    PositionRow b = PositionRow::from_row(*env.store.sql().one("SELECT * FROM book"));
    EXPECT_EQ(b.qty, st.pos) << i;
    EXPECT_EQ(b.avg_price, st.avg) << i;
    EXPECT_EQ(b.realized, st.realized) << i;
    auto f = FillRow::from_row(*env.store.sql().one("SELECT * FROM fills ORDER BY id DESC LIMIT 1"));
    // A fill keeps only what it realized itself, while the book row holds the running sum: after
    // the fourth step -1050 here and -575 there.
    EXPECT_EQ(f.realized, st.fill_realized) << i;
    // applied_qty records how much of the order has already gone into the position, so it has to
    // match the filled quantity once the fill is booked.
    EXPECT_EQ(reader::to_int(
                  env.store.sql().one("SELECT applied_qty FROM orders WHERE order_ref=?", {ref})->at("applied_qty")),
              st.qty);
  }
}

}  // namespace
}  // namespace executor
