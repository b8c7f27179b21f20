// Expiry settlement: settle alerts and the daily fallback close book rows
// like fills, without any order.
#include <gtest/gtest.h>

#include "executor/core/json_reader.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/strategies.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"

namespace executor {
namespace test_settle {

const std::string EXPIRED = "NFO|NIFTY|CE|2026-02-26|22000";
const std::string CURRENT = "NFO|NIFTY|CE|2026-03-02|22000";

Json inst_of(const std::string& key) { return Instrument::from_key(key, 75).to_dict(); }

class Settle : public ::testing::Test {
 protected:
  Settle() {
    env.add_strategy("c1:s1", Json{{"name", "Alpha"}});
    env.record();
  }
  void hold(const std::string& acct, const std::string& key, std::int64_t qty, const std::string& avg,
            const std::string& realized = "") {
    env.set_book("c1:s1", acct, key, qty);
    env.store.sql().x("UPDATE book SET avg_price=?, realized=? WHERE account_ref=? AND inst_key=?",
                      {avg, realized.empty() ? Json() : Json(realized), acct, key});
  }
  Json book(const std::string& acct, const std::string& key) {
    return *env.store.sql().one("SELECT qty, avg_price, realized FROM book WHERE account_ref=? AND inst_key=?",
                                {acct, key});
  }
  static Json leg(const std::string& key, const Json& price) { return Json{{"inst", inst_of(key)}, {"price", price}}; }
  Json settle(const Json& legs, const Json& seq = 5, const Json& extra = Json::object()) {
    Json env_ = {{"id", "e1"}, {"kind", "settle"}, {"client", "c1"}, {"at", "2026-03-02T10:00:00+05:30"},
                 {"strategy", {{"id", "s1"}, {"name", "Alpha"}}}, {"body", {{"legs", legs}}}};
    for (const auto& [k, v] : extra.items()) env_["body"][k] = v;
    return env.decider()._settle_msg(env_, seq, "zentrovia", false, done);
  }
  AckBuilder done = [](const std::string& result, const std::string& reason, const Json& extra) {
    Json ack = {{"t", "ack"}, {"result", result}, {"reason", reason}};
    for (const auto& [k, v] : extra.items()) ack[k] = v;
    return ack;
  };
  test::EngineEnv env;
};

TEST_F(Settle, LongAndShortCloseAtTheGivenPriceIncludingAnExplicitZero) {
  hold("A", EXPIRED, 75, "120.5", "10");
  hold("B", EXPIRED, -50, "20");
  Json ack = settle(Json::array({leg(EXPIRED, 0)}));
  EXPECT_EQ(ack["result"], "settled");
  ASSERT_EQ(ack["legs"].size(), 2u);
  EXPECT_EQ(ack["legs"][0], (Json{{"account", "A"}, {"inst_key", EXPIRED}, {"qty_closed", 75}, {"price", "0"},
                                   {"result", "settled"}}));
  EXPECT_EQ(book("A", EXPIRED), (Json{{"qty", 0}, {"avg_price", "0"}, {"realized", "-9027.5"}}));
  EXPECT_EQ(book("B", EXPIRED)["realized"], "1000");
  auto fills = env.store.sql().q("SELECT order_ref, side, qty, price, realized FROM fills ORDER BY id");
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0], (Json{{"order_ref", "settle:e1"}, {"side", "sell"}, {"qty", 75}, {"price", "0"},
                            {"realized", "-9037.5"}}));
  EXPECT_EQ(fills[1]["side"], "buy");
  EXPECT_EQ(env.rec.of("fill").front(), (Json{{"order_ref", "settle:e1"}, {"qty", 75}, {"price", "0"}}));
  auto notices = env.rec.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"],
            "Expiry settlement: 2 positions of Alpha closed at the expiry price (no order; the exchange settles them)");
  auto alert = *env.store.sql().one("SELECT result, detail FROM alerts WHERE id='e1'");
  EXPECT_EQ(alert["result"], "settled");
  EXPECT_EQ(loads(alert["detail"].get<std::string>())["legs"][0]["realized"], "-9037.5");
  EXPECT_EQ(env.store.sql().q("SELECT * FROM audit WHERE what='expiry_settled'").size(), 2u);
}

TEST_F(Settle, ShortAtFiveGainsAndTheSequenceMovesTheTarget) {
  hold("A", EXPIRED, -50, "20");
  Json ack = settle(Json::array({leg(EXPIRED, "5")}), 5, Json{{"target", Json::array()}});
  EXPECT_EQ(ack["legs"][0]["qty_closed"], -50);
  EXPECT_EQ(env.store.sql().one("SELECT realized FROM fills")->at("realized"), "750");
  EXPECT_EQ(Strategies(env.store).last_seq("c1:s1"), 5);
  EXPECT_EQ(env.store.kv().get("target:c1:s1"),
            (Json{{"as_of", "2026-03-02T10:00:00+05:30"}, {"target", Json::array()}, {"seq", 5}}));
  EXPECT_EQ(env.rec.of("notice")[0]["text"],
            "Expiry settlement: 1 position of Alpha closed at the expiry price (no order; the exchange settles them)");

  // An older sequence number still settles, but moves neither mark.
  env.store.kv().put("target:c1:s1", "kept");
  hold("A", EXPIRED, 75, "10");
  settle(Json::array({leg(EXPIRED, "5")}), 4, Json{{"target", Json::array({1})}});
  EXPECT_EQ(book("A", EXPIRED)["qty"], 0);
  EXPECT_EQ(Strategies(env.store).last_seq("c1:s1"), 5);
  EXPECT_EQ(env.store.kv().get("target:c1:s1"), "kept");
}

TEST_F(Settle, UnusableLegsAreLeftOutAndFlatLegsAnswerForThemselves) {
  hold("A", EXPIRED, 75, "100");
  env.set_book("c1:s1", "A", CURRENT, 0);
  Json legs = Json::array({leg(EXPIRED, nullptr), leg(EXPIRED, "abc"), leg(EXPIRED, "NaN"),
                           Json{{"inst", "NIFTY"}, {"price", 1}}, leg(CURRENT, 3), leg(EXPIRED, "1.5"),
                           leg(EXPIRED, "2")});
  Json ack = settle(legs);
  ASSERT_EQ(ack["legs"].size(), 3u);
  EXPECT_EQ(ack["legs"][0], (Json{{"account", "*"}, {"inst_key", CURRENT}, {"qty_closed", 0}, {"price", "3"},
                                   {"result", "flat"}}));
  EXPECT_EQ(ack["legs"][1]["price"], "1.5");
  EXPECT_EQ(ack["legs"][2]["result"], "flat");  // the second leg of the same contract finds it closed
  EXPECT_EQ(book("A", EXPIRED)["realized"], "-7387.5");
}

TEST_F(Settle, NothingHeldSettlesNoneQuietlyAndNoIdIsRefused) {
  Json ack = settle(Json::array());
  EXPECT_EQ(ack["result"], "settled_none");
  EXPECT_EQ(ack["legs"], Json::array());
  EXPECT_TRUE(env.rec.of("notice").empty());
  EXPECT_EQ(env.store.sql().one("SELECT detail FROM alerts WHERE id='e1'")->at("detail"), R"({"legs": []})");
  EXPECT_EQ(env.decider()._settle_msg(Json{{"kind", "settle"}}, 6, "zentrovia", false, done)["reason"], "no_id");
  EXPECT_EQ(env.store.sql().q("SELECT * FROM alerts").size(), 1u);
  EXPECT_FALSE(env.tracking()._book_settle("c1:s1", "A", EXPIRED, Decimal(1), "t", "r"));
}

TEST_F(Settle, TheFallbackClosesOnlyContractsPastExpiryAtTheLastReference) {
  const std::string other = "NFO|NIFTY|PE|2026-02-19|21000";
  hold("A", EXPIRED, 75, "100");
  hold("A", CURRENT, 75, "100");  // expires today: still open
  hold("A", other, -75, "40");
  env.store.kv().put("lastref:" + EXPIRED, Json{{"day", "2026-02-26"}, {"ref", {{"price", "110.25"}}}});
  EXPECT_EQ(env.engine.tracking().settle_expired(), 2);
  EXPECT_EQ(book("A", CURRENT)["qty"], 75);
  auto fills = env.store.sql().q("SELECT order_ref, price, realized FROM fills ORDER BY id");
  EXPECT_EQ(fills[0], (Json{{"order_ref", "settle:fallback:2026-02-26"}, {"price", "110.25"}, {"realized", "768.75"}}));
  // No last price: closed at its own average, nothing booked as a loss, and named.
  EXPECT_EQ(fills[1], (Json{{"order_ref", "settle:fallback:2026-02-19"}, {"price", "40"}, {"realized", "0"}}));
  // One notice: neither close had a settlement price, so neither profit is
  // known; each leg, named by its strategy's name, says what it was booked
  // at, the last price known and its day, or its own average.
  auto notices = env.rec.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"],
            "Expiry settlement: 2 positions on contracts that have expired were closed in this executor's books (no "
            "order; the exchange settles them). No settlement price came with them, so their realized profit is "
            "unknown until the broker's settlement shows it: NIFTY 2026-02-26 22000 CE (Alpha, A) booked at 110.25, "
            "the last price known, from 26 Feb; NIFTY 2026-02-19 21000 PE (Alpha, A) booked at its own average "
            "price, no price at all being known");
  // Both legs are marked as closed by the fallback, with the price and its
  // day, or with none; the rows stay as they were booked.
  struct Mark {
    std::string key;
    std::optional<std::string> price;
    std::string day;
  };
  for (const Mark& m : {Mark{EXPIRED, "110.25", "2026-02-26"}, Mark{other, std::nullopt, ""}}) {
    SCOPED_TRACE(m.key);
    const std::optional<FallbackPrice> f = Marks(env.store).fallback_price("c1:s1", "A", m.key);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ref, "settle:fallback:" + m.key.substr(m.key.find("2026"), 10));
    EXPECT_EQ(f->price, m.price);
    EXPECT_EQ(f->day, m.day);
  }
  EXPECT_FALSE(Marks(env.store).fallback_price("c1:s1", "A", CURRENT));
  EXPECT_EQ(env.engine.tracking().settle_expired(), 0);
  EXPECT_EQ(env.rec.of("notice").size(), 1u);
}

// A short option whose only known price is its own entry's (the alert that
// sold it, on its expiry day) is booked at that price by the next day's
// sweep: the rows keep the 0 it books, and the money check reads it, but the
// day's realized is told as unknown, not as a profit of 0, and so is the
// notice's.
TEST_F(Settle, AnExpiryBookedAtItsOwnEntryPriceHasAnUnknownProfit) {
  hold("A", EXPIRED, -75, "150");
  env.store.kv().put("lastref:" + EXPIRED, Json{{"day", "2026-02-26"}, {"ref", {{"price", "150"}}}});
  ASSERT_EQ(env.engine.tracking().settle_expired(), 1);
  EXPECT_EQ(env.store.sql().one("SELECT price, realized FROM fills")->dump(),
            (Json{{"price", "150"}, {"realized", "0"}}).dump());
  EXPECT_EQ(book("A", EXPIRED), (Json{{"qty", 0}, {"avg_price", "0"}, {"realized", "0"}}));
  const std::optional<FallbackPrice> f = Marks(env.store).fallback_price("c1:s1", "A", EXPIRED);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->price, "150");
  EXPECT_TRUE(f->settlement());
  EXPECT_EQ(fallback_words(*f), "no settlement price");
  const Json total = env.run(env.engine.operations().mtm())["totals"].at(0);
  EXPECT_EQ(total["realized_today"], "0");
  EXPECT_EQ(total["mtm"], "0");
  EXPECT_EQ(total["settled_without_price"], 1);
  EXPECT_EQ(total["closed_at_old_marks"], 0);
  const std::string said = env.rec.of("notice").at(0)["text"];
  for (const char* part : {"No settlement price came with it, so its realized profit is unknown",
                           "NIFTY 2026-02-26 22000 CE (Alpha, A) booked at 150.00, the last price known, from 26 Feb"})
    EXPECT_NE(said.find(part), std::string::npos) << said;
}

// A day's sweep that fails is tried again a minute later, not left until the
// next day with the expired position open.
TEST_F(Settle, AFailedSweepIsTriedAgainTheSameDay) {
  const std::string other = "NFO|NIFTY|PE|2026-02-19|21000";  // swept after it
  hold("A", EXPIRED, 75, "12x");  // an unreadable average stops its own row
  hold("A", other, -75, "40");
  auto held = [&](const std::string& key = EXPIRED) {
    return env.store.sql().one("SELECT COALESCE(SUM(ABS(qty)), 0) AS q FROM book WHERE inst_key=?", {key})->at("q");
  };
  auto tick = [&] { env.run(env.engine.operations().tick()); };
  tick();
  ASSERT_EQ(held(), 75);
  EXPECT_EQ(held(other), 0);
  env.store.sql().x("UPDATE book SET avg_price='100' WHERE inst_key=?", {EXPIRED});
  env.mono_s += 30;
  tick();
  EXPECT_EQ(held(), 75);  // not before its minute
  env.mono_s += 30;
  tick();
  EXPECT_EQ(held(), 0);
}

TEST_F(Settle, AnUnreadableAverageStopsWithNothingHalfBooked) {
  hold("A", EXPIRED, 75, "12x");
  EXPECT_THROW(settle(Json::array({leg(EXPIRED, 1)})), RowError);
  EXPECT_EQ(book("A", EXPIRED)["qty"], 75);
  EXPECT_TRUE(env.store.sql().q("SELECT * FROM fills").empty());
  EXPECT_EQ(env.store.sql().one("SELECT result FROM alerts WHERE id='e1'")->at("result"), "pending");
}

}  // namespace
}  // namespace executor
