// Prices and mark-to-market, money limits, the logged-out positions warning,
// exits sent again after a login, and the tick's pacing of the two checks:
// on the paper exchange, and against a fake broker for a live account.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "executor/accounts/accounts.h"
#include "executor/brokers/paper/paper_exchange.h"
#include "executor/core/json_reader.h"
#include "executor/engine/desk/failed_exits.h"
#include "executor/ledger/marks.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_money {

using test::Reply;

// Three legs that expire on 2026-03-26, after every date the tests set the clock to, so they are
// still trading whenever a test holds them. TODAY has to equal the day the environment's clock
// starts on, because many tests write fills and price records for TODAY without setting the clock
// first.
const std::string A = "NFO|NIFTY|FUT|2026-03-26|";
const std::string B = "NFO|BANKNIFTY|FUT|2026-03-26|";
const std::string C = "NFO|FINNIFTY|FUT|2026-03-26|";
const std::string TODAY = "2026-03-02";

// A null argument leaves that field of the quote unset, which is how a test gets a contract with a
// bid and an ask but no last price. The quote goes to the shared exchange object and not to the
// store, so deleting table rows between cases does not remove it.
void paper_quote(const std::string& key, const char* ltp, const char* bid = nullptr, const char* ask = nullptr) {
  Quote q;
  if (ltp) q.ltp = dec(ltp);
  if (bid) q.bid = dec(bid);
  if (ask) q.ask = dec(ask);
  brokers::EXCHANGE.set_quote(key, q);
}

// An engine over paper accounts P1 and P2 and the strategy s1 ("Alpha").
class MoneyBase : public ::testing::Test {
 protected:
  // The label "Paper one" and the name "Alpha" appear word for word in the notice texts expected
  // further down, so changing them here breaks those tests. P2 has no label. The certificate path
  // is passed on by the fixtures that talk to a fake broker over their own origin.
  explicit MoneyBase(const std::string& ca_file = {}) : env(ca_file) {
    env.add_paper("P1", {{"label", "Paper one"}});
    env.add_paper("P2");
    env.add_strategy("s1", {{"name", "Alpha"}});
    // The notices() helper reads what the recorder gathered, so recording has to be on before a
    // test body runs its first check.
    env.record();
  }
  // Sets quantity and average price of one leg. The average is a Json value, so a test can store
  // text that is no number. A quantity of 0 still leaves a row in the book, and several tests need
  // such a flat row because a pair without rows gets no total.
  void hold(const std::string& sid, const std::string& acct, const std::string& key, std::int64_t qty,
            const Json& avg) {
    env.set_book(sid, acct, key, qty);
    // Runs after set_book because an UPDATE changes nothing unless the row is already there.
    env.store.sql().x("UPDATE book SET avg_price=? WHERE strategy=? AND account_ref=? AND inst_key=?",
                      {avg, sid, acct, key});
  }
  // Adds one booked fill whose only telling parts are the realized amount, the day and the order
  // reference. The contract is A whatever leg the test holds: realized is summed per strategy and
  // account, and a fill is tied to a fallback mark by its order reference, not by its contract.
  void fill(const std::string& sid, const std::string& acct, const std::string& realized,
            const std::string& day = TODAY, const std::string& order_ref = "f") {
    env.store.sql().x(
        "INSERT INTO fills (ts, day, order_ref, strategy, account_ref, inst_key, side, qty, price, realized) "
        "VALUES (?, ?, ?, ?, ?, ?, 'sell', 1, '1', ?)",
        {env.engine.stamp(), day, order_ref, sid, acct, A, realized});
  }
  // With no arguments this is the call over the whole book, which also stores its reply under
  // "mtm_last". Giving a strategy, an account or rows makes it a partial call that leaves that
  // record alone.
  Json mtm(std::optional<std::string> sid = std::nullopt, std::optional<std::string> acct = std::nullopt,
           std::optional<Json> rows = std::nullopt) {
    return env.run(env.engine.operations().mtm(std::move(sid), std::move(acct), std::move(rows)));
  }
  // Reads the recorded notices without removing them, so the counts run over the whole test. A
  // test that expects one notice after a second check thereby proves that the second check added
  // none.
  std::vector<Json> notices(const std::string& level) {
    std::vector<Json> out;
    for (const Json& n : env.rec.of("notice"))
      if (n["level"] == level) out.push_back(n);
    return out;
  }
  test::EngineEnv env;
};

// ---------------------------------------------------------------- mark-to-market

using Mtm = MoneyBase;

// Totals are added from exact amounts and rounded once at the end. Each leg gains 0.005, which
// shows as 0 on its line, yet the two make 0.010 and the total shows 0.01. Adding the rounded
// lines would give 0. Realized is 10.1 - 0.1 = 10, so the mark-to-market is 10.01.
TEST_F(Mtm, EachOutputIsRoundedOnceHalfToEven) {
  hold("s1", "P1", A, 1, "100");
  hold("s1", "P1", B, 1, "200");
  paper_quote(A, "100.005");
  paper_quote(B, "200.005");
  fill("s1", "P1", "10.1");
  fill("s1", "P1", "-0.1");
  const Json r = mtm();
  ASSERT_EQ(r["lines"].size(), 2u);
  for (const Json& line : r["lines"]) {
    EXPECT_EQ(line["unrealized"], "0");  // 0.005 rounds to the even 0.00
    EXPECT_EQ(line["price_source"], "paper market");
  }
  EXPECT_EQ(r["lines"][0]["ltp"], "100.005");
  // These facts are the same in all three figures, whichever amount the figure is about: the
  // realized figure also carries the priced unrealized amount, and the other way round.
  Json facts{{"realized", "10"},   {"realized_known", "10"}, {"unrealized_priced", "0.01"},
             {"open_legs", 2},       {"missing", 0},           {"expired_legs", 0},
             {"expired_unpriced", 0}, {"alert_legs", 0},       {"settled", 0},           {"old_marks", 0},
             {"old_mark_realized", "0"}, {"old_mark_day", ""}};
  // Here "known" equals "value" because no part of the day is unknown. When a leg has no price or
  // a settlement had none, the two differ, as later tests show.
  auto figure = [&](const char* name, const char* value, const char* state) {
    Json f{{"figure", name}, {"value", value}, {"state", state}, {"known", value}};
    f.update(facts);
    return f;
  };
  const Json figures{{"realized_today", figure("realized_today", "10", "known")},
                     {"unrealized", figure("unrealized", "0.01", "known")},
                     {"mtm", figure("mtm", "10.01", "known")}};
  EXPECT_EQ(r["totals"],
            Json::array({Json{{"strategy", "s1"}, {"account_ref", "P1"}, {"realized_today", "10"},
                              {"unrealized", "0.01"}, {"mtm", "10.01"}, {"positions_without_price", 0},
                              {"settled_without_price", 0}, {"closed_at_old_marks", 0}, {"old_mark_day", ""},
                              {"open_legs", 2}, {"expired_legs", 0}, {"figures", figures}}}));
  // With one strategy on one account, the figures of the pair, of the strategy and of the whole
  // book add up the same single pair and so must be identical.
  EXPECT_EQ(r["strategies"], Json::array({Json{{"strategy", "s1"}, {"figures", figures}}}));
  EXPECT_EQ(r["overall"], (Json{{"figures", figures}}));
}

// Each line says what its figure rests on: a price of now and by what (the
// paper market; an alert's price, the paper market's too when an alert set
// it, with that alert's time, unknown for a record older than that time),
// no price today, or a contract past its own close, whose leg keeps its
// last price and its value in the totals, counted apart as expired.
TEST_F(Mtm, EachFigureSaysWhatItRestsOn) {
  // Every leg is long one unit at 100, so a leg's figure is simply its price less 100. The first
  // three contracts are A, B and C. The unpriced one gets neither a quote nor a price record, the
  // expiring one closes at 15:30 on the test's own day, and the expired one closed days before.
  const std::string paper = "NFO|NIFTY|FUT|2026-03-26|", timed = "NFO|BANKNIFTY|FUT|2026-03-26|",
                    untimed = "NFO|FINNIFTY|FUT|2026-03-26|", paper_by_alert = "NFO|MIDCPNIFTY|FUT|2026-03-26|",
                    unpriced = "NFO|NIFTY|FUT|2026-04-30|", expiring = "NFO|NIFTY|CE|2026-03-02|24000",
                    expired = "NFO|NIFTY|PE|2026-02-26|24000";
  for (const std::string& k : {paper, timed, untimed, paper_by_alert, unpriced, expiring, expired})
    hold("s1", "P1", k, 1, "100");
  hold("s1", "P2", paper, 1, "100");
  hold("s1", "P2", expiring, 1, "100");
  paper_quote(paper, "110");
  paper_quote(expiring, "150");
  paper_quote(expired, "5");
  Quote set_by_alert;
  set_by_alert.ltp = dec("140");
  // This mark on the quote makes the figure say it is priced by an alert, while the source still
  // reads "paper market", since that is where the price was found. The timed leg has no paper
  // quote at all, so its source reads "last alert price".
  set_by_alert.src = "alert";
  brokers::EXCHANGE.set_quote(paper_by_alert, set_by_alert);
  const std::string at_0920 = "2026-03-02T09:20:55.000+05:30", at_1005 = "2026-03-02T10:05:00.000+05:30";
  env.store.kv().put("lastref:" + timed, Json{{"day", TODAY}, {"ref", {{"price", "120"}}}, {"at", at_0920}});
  env.store.kv().put("lastref:" + untimed, Json{{"day", TODAY}, {"ref", {{"price", "130"}}}});
  // The quote set above carries no time, so the alert time expected for this leg can only come
  // from this record.
  env.store.kv().put("lastref:" + paper_by_alert, Json{{"day", TODAY}, {"ref", {{"price", "140"}}}, {"at", at_1005}});

  const Json by_paper{{"value", "10"}, {"state", "priced"}, {"by", "paper"}, {"source", "paper market"}};
  // Both expired legs have a paper quote, so an expired figure here also names its price source.
  // An expired leg that nothing prices has a null value and no source, as the money limit cases
  // check.
  auto expired_at = [](const char* value, const char* expiry) {
    return Json{{"value", value}, {"state", "expired"}, {"expiry", expiry}, {"close", "15:30"},
                {"by", "paper"},  {"source", "paper market"}};
  };
  struct Case {
    int hour, minute;
    Json expiring_line;
    std::int64_t p1_expired, p2_expired;
  };
  // The two times sit on each side of the close. At 15:29 the expiring leg counts as priced, and
  // at 15:30 exactly it counts as expired, which moves P1 from one expired leg to two and P2 from
  // none to one. Its value stays 50 across the change.
  const Case cases[] = {
      {15, 29, Json{{"value", "50"}, {"state", "priced"}, {"by", "paper"}, {"source", "paper market"}}, 1, 0},
      {15, 30, expired_at("50", "2026-03-02"), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}", c.hour, c.minute));
    env.set_local(2026, 3, 2, c.hour, c.minute);
    const Json r = mtm();
    // Keyed by contract for P1 alone, because P2 holds two of the same contracts and its lines
    // would overwrite P1's.
    std::map<std::string, Json> lines;  // P1's
    for (const Json& l : r["lines"])
      if (l["account_ref"] == "P1") lines[l["inst_key"]] = l;
    const std::pair<std::string, Json> want[] = {
        {paper, by_paper},
        {timed, Json{{"value", "20"}, {"state", "priced"}, {"by", "alert"}, {"source", "last alert price"},
                     {"alert_at", at_0920}}},
        {untimed, Json{{"value", "30"}, {"state", "priced"}, {"by", "alert"}, {"source", "last alert price"},
                       {"alert_at", nullptr}}},
        {paper_by_alert, Json{{"value", "40"}, {"state", "priced"}, {"by", "alert"}, {"source", "paper market"},
                              {"alert_at", at_1005}}},
        {unpriced, Json{{"value", nullptr}, {"state", "no_price"}}},
        {expiring, c.expiring_line},
        {expired, expired_at("-95", "2026-02-26")},
    };
    for (const auto& [key, figure] : want) EXPECT_EQ(lines[key]["figure"], figure) << key;
    EXPECT_EQ(lines[expiring]["unrealized"], "50");
    EXPECT_EQ(lines[expired]["unrealized"], "-95");

    std::map<std::string, Json> totals;
    for (const Json& t : r["totals"]) totals[t["account_ref"]] = t;
    const Json& p1 = totals["P1"];
    // The sum is 10 + 20 + 30 + 40 + 50 - 95 = 55. The expired legs are in it at their last price,
    // and the leg without a price adds nothing.
    EXPECT_EQ(p1["unrealized"], "55");
    EXPECT_EQ(p1["positions_without_price"], 1);
    EXPECT_EQ(p1["expired_legs"], c.p1_expired);
    // The pair's total counts all seven legs as open, expired ones included, whereas the figure
    // below takes the expired ones out: 6 at 15:29 and 5 at 15:30.
    EXPECT_EQ(p1["open_legs"], 7);
    const Json& p1u = p1["figures"]["unrealized"];
    // The total still states the partial sum of 55, but the figure refuses a value as long as one
    // trading leg has no price. The partial sum moves to "known" there, with the count of missing
    // legs beside it.
    EXPECT_TRUE(p1u["value"].is_null());
    EXPECT_EQ(p1u["state"], "no_price");
    EXPECT_EQ(p1u["missing"], 1);
    EXPECT_EQ(p1u["open_legs"], 7 - c.p1_expired);
    // These are the timed leg, the untimed leg and the one whose paper quote was set by an alert.
    EXPECT_EQ(p1u["alert_legs"], 3);
    EXPECT_EQ(p1u["expired_unpriced"], 0);
    EXPECT_EQ(p1u["unrealized_priced"], "55");
    // What is known of a figure with an unknown part: its priced legs'.
    EXPECT_EQ(p1u["known"], p1u["unrealized_priced"]);
    EXPECT_EQ(p1["figures"]["mtm"]["state"], "no_price");
    EXPECT_TRUE(p1["figures"]["mtm"]["value"].is_null());
    EXPECT_EQ(p1["figures"]["mtm"]["known"], p1u["unrealized_priced"]);

    const Json& p2 = totals["P2"];
    // P2 has a price for each of its legs: 10 + 50 = 60. Its figures stay "known" after the close
    // too, since an expired leg that has a price does not make the pair's value unknown.
    EXPECT_EQ(p2["unrealized"], "60");
    EXPECT_EQ(p2["mtm"], "60");
    EXPECT_EQ(p2["positions_without_price"], 0);
    EXPECT_EQ(p2["figures"]["unrealized"]["value"], "60");
    EXPECT_EQ(p2["figures"]["mtm"]["value"], "60");
    EXPECT_EQ(p2["figures"]["mtm"]["state"], "known");
    EXPECT_EQ(p2["figures"]["mtm"]["expired_legs"], c.p2_expired);

    // The strategy's and the whole book's figures add its pairs up.
    ASSERT_EQ(r["strategies"].size(), 1u);
    const Json& s1 = r["strategies"][0]["figures"]["unrealized"];
    EXPECT_EQ(s1["state"], "no_price");
    EXPECT_EQ(s1["missing"], 1);
    EXPECT_EQ(s1["expired_legs"], c.p1_expired + c.p2_expired);
    // The priced amounts add up across accounts, 55 + 60 = 115, even though P1's missing price
    // leaves the strategy's own value unknown.
    EXPECT_EQ(s1["unrealized_priced"], "115");
    EXPECT_EQ(r["overall"]["figures"], r["strategies"][0]["figures"]);
  }
}

// Legs marked at their own average, long and short, are worth a plain zero
// (a short's product is a negative zero); a leg settled today with no price
// at all makes its pair's realized unknown, and an earlier day's does not.
TEST_F(Mtm, ZeroCarriesNoSignAndSettlementsWithoutPriceAreCounted) {
  struct Case {
    const char* key;
    std::int64_t qty;
    const char* avg;
    const char* ltp;
    const char* want;
  };
  // The first two legs sit exactly at their average, and for the short one -50 x 0 gives a
  // negative zero in decimal arithmetic. The third shows that a real minus sign survives: -25 x
  // (10.004 - 10) = -0.1.
  const Case cases[] = {{A.c_str(), -50, "150", "150.00", "0"}, {B.c_str(), 75, "20.5", "20.50", "0"},
                        {C.c_str(), -25, "10", "10.004", "-0.1"}};
  for (const Case& c : cases) {
    hold("s1", "P2", c.key, c.qty, c.avg);
    paper_quote(c.key, c.ltp);
  }
  const std::string settled = "NFO|NIFTY|PE|2026-02-26|25800";
  // The settled leg needs a row at quantity 0, since P1 holds nothing else in this test and would
  // otherwise have no total to carry the count.
  hold("s1", "P1", settled, 0, "0");
  // Both marks have the settlement tag and no price, and differ only in account and time stamp.
  // P1's is stamped now and counts. P2's is stamped on 27 February and must not.
  Marks(env.store).set_fallback_price(FallbackPrice{"s1", "P1", settled, "settle:fallback:2026-02-26",
                                                    env.engine.stamp(), std::nullopt, ""});
  Marks(env.store).set_fallback_price(FallbackPrice{"s1", "P2", settled, "settle:fallback:2026-02-26",
                                                    "2026-02-27T09:20:00.000+05:30", std::nullopt, ""});
  const Json r = mtm();
  std::map<std::string, Json> by_key;
  for (const Json& l : r["lines"]) by_key[l["inst_key"]] = l;
  for (const Case& c : cases) EXPECT_EQ(by_key[c.key]["unrealized"], c.want) << c.key;
  std::map<std::string, Json> totals;
  for (const Json& t : r["totals"]) totals[t["account_ref"]] = t;
  EXPECT_EQ(totals["P2"]["unrealized"], "-0.1");
  EXPECT_EQ(totals["P1"]["settled_without_price"], 1);
  EXPECT_EQ(totals["P2"]["settled_without_price"], 0);
  // Searches the whole reply as text, so a signed zero is caught in any line, total or nested
  // figure and not only in the values checked above.
  EXPECT_EQ(r.dump().find("\"-0\""), std::string::npos) << r.dump();
}

// Today's closes by a fallback, per pair: every expiry the sweep settled is
// counted as unknown, whatever price it was booked at; a real close at an
// earlier day's mark is counted with the oldest day of such marks; another
// day's marks count for nothing. The figures stay the books' own.
TEST_F(Mtm, TodaysFallbackClosesAreCountedByWhatPricedThem) {
  // The reference decides how a close is counted: the settlement tag makes it unknown, any other
  // reference makes it a close at an old mark. The `today` flag picks the time stamp of the close,
  // while `day` is the day the price itself dates from.
  struct Mark {
    const char* account;
    const char* ref;
    bool today;
    std::optional<std::string> price;
    const char* day;
  };
  const Mark marks[] = {
      {"P1", "settle:fallback:2026-02-26", true, "150", "2026-02-26"},  // at the entry's own price
      {"P1", "settle:fallback:2026-02-26", true, std::nullopt, ""},     // no price at all
      {"P2", "ui:c1", true, "26200", "2026-02-27"},
      {"P2", "ui:c2", true, "101", "2026-02-25"},
      {"P2", "ui:c3", true, "99", ""},  // a mark of no known day
      {"P2", "settle:fallback:2026-02-26", false, "90", "2026-02-26"},
      {"P2", "ui:c4", false, "99", "2026-02-20"},
  };
  int n = 0;
  for (const Mark& m : marks) {
    // Gives each mark a contract of its own, ending in 2580 to 2586. Two of P1's marks share the
    // same reference, so with one key for both they would not stand as two separate legs.
    const std::string key = fmt::format("NFO|NIFTY|PE|2026-02-26|258{}", n++);
    hold("s1", m.account, key, 0, "0");
    Marks(env.store).set_fallback_price(FallbackPrice{"s1", m.account, key, m.ref,
                                                      m.today ? env.engine.stamp() : "2026-03-01T15:00:00.000+05:30",
                                                      m.price, m.day});
  }
  fill("s1", "P1", "250");
  // The sweep's booking of a settlement without a price: in the books' sum,
  // not in what is known of the day.
  fill("s1", "P1", "-6000", TODAY, "settle:fallback:2026-02-26");
  fill("s1", "P2", "-75");
  // The reference only resembles the settlement tag. Its -5 has to stay in P2's known amount, so a
  // match on the mere beginning of the word would break this test.
  fill("s1", "P2", "-5", TODAY, "settle:fallbacks");  // not the sweep's tag
  // The part of the day's realized that closes at old marks booked.
  fill("s1", "P2", "40", TODAY, "ui:c1");
  fill("s1", "P2", "2.5", TODAY, "ui:c3");
  fill("s1", "P2", "1000", TODAY, "ui:c4");  // its mark is not of today
  struct Want {
    const char* account;
    const char* realized;
    const char* known;
    int settled, old_marks;
    const char* old_mark_day;
    const char* old_mark_realized;
  };
  // P1 books 250 - 6000 = -5750, of which 250 is known. P2 books -75 - 5 + 40 + 2.5 + 1000 =
  // 962.5, and 40 + 2.5 = 42.5 of it came from today's closes at old marks. The oldest day is
  // 2026-02-25: the mark without a day is counted but does not win as the smallest text.
  const Want wants[] = {{"P1", "-5750", "250", 2, 0, "", "0"}, {"P2", "962.5", "962.5", 0, 3, "2026-02-25", "42.5"}};
  const Json r = mtm();
  std::map<std::string, Json> totals;
  for (const Json& t : r["totals"]) totals[t["account_ref"]] = t;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.account);
    const Json& t = totals[w.account];
    EXPECT_EQ(t["realized_today"], w.realized);
    EXPECT_EQ(t["mtm"], w.realized);
    EXPECT_EQ(t["settled_without_price"], w.settled);
    EXPECT_EQ(t["closed_at_old_marks"], w.old_marks);
    EXPECT_EQ(t["old_mark_day"], w.old_mark_day);
    // The figures shown: none for a day with a settlement without a price,
    // the books' own beside the oldest mark's day for closes at old marks.
    for (const char* figure : {"realized_today", "mtm"}) {
      const Json& f = t["figures"][figure];
      // Only P1 has settlements, so a count above zero selects the expectations for an unknown
      // day: state "settled_unknown" and a null value, although the total checked above still
      // reports the booked -5750. P2's closes at old marks change the state but keep the value.
      EXPECT_EQ(f["state"], w.settled ? "settled_unknown" : "old_mark") << figure;
      EXPECT_EQ(f["value"], w.settled ? Json() : Json(w.realized)) << figure;
      EXPECT_EQ(f["known"], w.known) << figure;
      EXPECT_EQ(f["realized_known"], w.known) << figure;
      EXPECT_EQ(f["old_mark_realized"], w.old_mark_realized) << figure;
      EXPECT_EQ(f["settled"], w.settled) << figure;
      EXPECT_EQ(f["old_mark_day"], w.old_mark_day) << figure;
    }
  }
  // A book of both: the settlement's unknown outranks the old mark.
  EXPECT_EQ(r["overall"]["figures"]["mtm"]["state"], "settled_unknown");
  // The state names the stronger of the two problems, yet the weaker one's count is still reported
  // and not dropped.
  EXPECT_EQ(r["overall"]["figures"]["mtm"]["old_marks"], 3);
}

// The short gains -50 x (100 - 120) = 1000. A flat leg has an empty price source, while an open
// leg nobody prices says "no price", and only the latter is counted as missing. Lines and totals
// are looked up by contract and account, so the expectations do not pin the order in which they
// arrive.
TEST_F(Mtm, ShortsFlatRowsAndPairsInOrderOfFirstSight) {
  hold("s1", "P2", A, -50, "120");   // short, price fell: a gain
  hold("s1", "P1", B, 0, "90");      // flat: valued, never priced
  hold("s1", "P1", C, 10, "30");     // no price anywhere
  paper_quote(A, "100");
  fill("s1", "P1", "-25.5");
  fill("s1", "P3", "99");  // a pair without rows gets no total
  const Json r = mtm();
  ASSERT_EQ(r["lines"].size(), 3u);
  std::map<std::string, Json> by_key;
  for (const Json& l : r["lines"]) by_key[l["inst_key"]] = l;
  EXPECT_EQ(by_key[A]["unrealized"], "1000");
  EXPECT_EQ(by_key[B]["price_source"], "");
  EXPECT_TRUE(by_key[B]["unrealized"].is_null());
  EXPECT_EQ(by_key[C]["price_source"], "no price");
  EXPECT_TRUE(by_key[C]["ltp"].is_null());
  ASSERT_EQ(r["totals"].size(), 2u);
  std::map<std::string, Json> totals;
  for (const Json& t : r["totals"]) totals[t["account_ref"]] = t;
  EXPECT_EQ(totals["P2"]["mtm"], "1000");
  EXPECT_EQ(totals["P1"]["realized_today"], "-25.5");
  EXPECT_EQ(totals["P1"]["mtm"], "-25.5");
  EXPECT_EQ(totals["P1"]["positions_without_price"], 1);
}

TEST_F(Mtm, OnlyACallOverTheWholeBookReplacesTheLastRecord) {
  hold("s1", "P1", A, 1, "100");
  paper_quote(A, "101");
  const Json whole = mtm();
  EXPECT_EQ(env.store.kv().get("mtm_last"), whole);
  // One book row as a caller would hand it over, to check that rows passed in are valued without
  // being taken for the whole book.
  const Json rows = Json::array({*env.store.sql().one("SELECT * FROM book")});
  struct Case {
    std::optional<std::string> sid, acct;
    std::optional<Json> rows;
  };
  // An empty string for the strategy or the account still returns the one line, so it filters
  // nothing out. Even so the call counts as partial and must not replace the stored record.
  for (const Case& c : {Case{"s1", std::nullopt, std::nullopt}, Case{"", std::nullopt, std::nullopt},
                        Case{std::nullopt, "", std::nullopt}, Case{std::nullopt, std::nullopt, rows}}) {
    env.time.advance(1);
    const Json r = mtm(c.sid, c.acct, c.rows);
    EXPECT_EQ(r["lines"].size(), 1u);
    EXPECT_EQ(env.store.kv().get("mtm_last"), whole);
  }
  EXPECT_EQ(mtm("s2")["lines"], Json::array());  // a filter that matches nothing
}

TEST_F(Mtm, TodaysAlertPriceIsTheLastFallBack) {
  hold("s1", "P1", A, 1, "100");
  hold("s1", "P1", B, 1, "100");
  hold("s1", "P1", C, 1, "100");
  paper_quote(A, nullptr, "104", "106");  // no ltp: the mid price
  env.store.kv().put("lastref:" + B, Json{{"day", TODAY}, {"ref", {{"price", "98.5"}}}});
  env.store.kv().put("lastref:" + C, Json{{"day", "2026-02-27"}, {"ref", {{"price", "150"}}}});
  const Json r = mtm();
  EXPECT_EQ(r["lines"][0]["price_source"], "paper market");
  EXPECT_EQ(r["lines"][0]["unrealized"], "5");
  EXPECT_EQ(r["lines"][1]["price_source"], "last alert price");
  EXPECT_EQ(r["lines"][1]["unrealized"], "-1.5");
  EXPECT_EQ(r["lines"][2]["price_source"], "no price");
  // A record from before records kept their alert's time: time unknown.
  EXPECT_TRUE(r["lines"][1]["figure"]["alert_at"].is_null());
  EXPECT_EQ(r["lines"][1]["figure"]["by"], "alert");
  // A zero, a text that is no number and a null in today's record are each read as no price. None
  // of them may raise an error or value the leg at zero.
  for (const Json& bad : {Json("0"), Json("abc"), Json(nullptr)}) {
    env.store.kv().put("lastref:" + C, Json{{"day", TODAY}, {"ref", {{"price", bad}}}});
    EXPECT_EQ(mtm()["lines"][2]["price_source"], "no price") << dumps(bad);
  }
}

// A valuation that cannot read its rows throws instead of leaving the row out. A partial result
// would look like a real one, so the stored record must stay empty as well.
TEST_F(Mtm, UnreadableRowsEndTheCallAndStoreNothing) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"average", [&] { env.store.sql().x("UPDATE book SET avg_price='abc'"); }},
      {"realized", [&] { fill("s1", "P1", "ten"); }},
      {"quantity", [&] { env.store.sql().x("UPDATE book SET qty='1.5'"); }},
  };
  // Each round starts from empty tables and one good leg, then spoils a single value, so the
  // failure can be laid to that value alone. The stored record is deleted too, since otherwise a
  // null afterwards would prove nothing.
  for (const Case& c : cases) {
    env.store.sql().x("DELETE FROM book");
    env.store.sql().x("DELETE FROM fills");
    env.store.sql().x("DELETE FROM kv WHERE k='mtm_last'");
    hold("s1", "P1", A, 1, "100");
    paper_quote(A, "101");
    c.spoil();
    EXPECT_ANY_THROW(mtm()) << c.what;
    EXPECT_TRUE(env.store.kv().get("mtm_last").is_null()) << c.what;
  }
}

// Kept as a base class listed before MoneyBase, so the broker exists when its certificate file is
// passed to MoneyBase's constructor and is destroyed after the engine. Inside it the directory
// comes before the broker, which is built from that path.
struct FakeBrokerHolder {
  test::TempDir certs;
  test::FakeBroker fake{certs.path()};
};

// A live account on a fake broker prices before the paper market; its
// record without an ltp stops the fall-backs.
class LivePrices : public FakeBrokerHolder, public MoneyBase {
 protected:
  // Logs L1 in by giving it a sealed session and TODAY as its session day. The driver's contract
  // list is served by the same fake broker and maps A and B to the tokens 1 and 2.
  LivePrices() : MoneyBase(fake.ca_file().string()) {
    env.broker_origin = fake.origin();
    env.add_live("L1", "testbroker",
                 {{"session", env.acc_env.vault.seal(Json{{"access_token", "t"}})}, {"session_day", TODAY}});
    auto& d = test::install_test_driver("testbroker", "Test broker", fake.origin());
    d.masters = {fake.origin() + "/master.csv"};
    std::vector<brokers::MasterRow> rows;
    // The token is the link between a contract and its price: the quote reply below is keyed by
    // "1" and "2", not by contract key.
    for (const auto& [key, token] : {std::pair{A, "1"}, {B, "2"}}) {
      brokers::MasterRow m;
      m.inst_key = key;
      m.broker_symbol = "S" + std::string(token);
      m.broker_token = m.exch_token = token;
      m.lot_size = 1;
      rows.push_back(m);
    }
    fake.on("GET", "/master.csv", Reply::text(test::master_csv(rows)));
    // Token 1 comes back with a bid and no last price, token 2 with a last price of 210. The
    // difference between these two records is what the test below relies on.
    fake.on("POST", "/quote", Reply::json({{"data", {{"1", {{"bid", 99}}}, {"2", {{"ltp", 210}}}}}}));
  }
};

// The positions are on the paper account P1, yet L1's broker is asked first for their prices. For
// A the broker answers without a usable price, and the paper quote of 101 must not step in. For B
// the broker's 210 is taken over the paper market's 201, a gain of 10.
TEST_F(LivePrices, ABrokerRecordWithoutLtpStopsTheFallBacks) {
  hold("s1", "P1", A, 1, "100");
  hold("s1", "P1", B, 1, "200");
  paper_quote(A, "101");
  paper_quote(B, "201");
  const Json r = mtm();
  EXPECT_EQ(r["lines"][0]["price_source"], "Test broker (L1)");
  EXPECT_TRUE(r["lines"][0]["ltp"].is_null());
  EXPECT_TRUE(r["lines"][0]["unrealized"].is_null());
  EXPECT_EQ(r["lines"][1]["price_source"], "Test broker (L1)");
  EXPECT_EQ(r["lines"][1]["unrealized"], "10");
  EXPECT_EQ(r["totals"][0]["positions_without_price"], 1);
}

// ---------------------------------------------------------------- money limits

// Strategy s1 holds one unit of A on P1 bought at 100000: the day's
// mark-to-market is whatever `at(v)` makes it.
class MoneyLimits : public MoneyBase {
 protected:
  // The high average keeps the price above zero even for the largest loss used here: at(-90000)
  // quotes 10000.
  MoneyLimits() { hold("s1", "P1", A, 1, "100000"); }
  // Replaces the strategy's settings as a whole, so limits from an earlier call do not linger when
  // a test calls this twice.
  void rule(const Json& money, const std::string& sid = "s1") {
    env.store.sql().x("UPDATE strategies SET settings=? WHERE id=?", {dumps(Json{{"money", money}}), sid});
  }
  void at(double v) { paper_quote(A, fmt::format("{}", 100000 + v).c_str()); }
  void check() { env.run(env.engine.operations().money_check(env.clock.local_now())); }
  // The day is part of the key, for the state and for the stop alike. That is why a new day finds
  // neither and starts over without any cleaning up.
  Json state(const std::string& acct = "P1", const std::string& day = TODAY) {
    return env.store.kv().get("money:" + day + ":s1:" + acct);
  }
  Json stop(const std::string& acct = "P1", const std::string& day = TODAY) {
    return env.store.kv().get("money_stop:" + day + ":s1:" + acct);
  }
  std::size_t closes() { return env.store.sql().q("SELECT * FROM orders WHERE alert_id LIKE 'money_limit:%'").size(); }
  // Back to one unit held and no money records, orders or fills.
  void reset() {
    // The pattern takes in both kinds of record, "money:" and "money_stop:". A stop that was left
    // behind would keep the next case from being judged at all.
    for (const char* sql : {"DELETE FROM kv WHERE k LIKE 'money%'", "DELETE FROM orders", "DELETE FROM fills"})
      env.store.sql().x(sql);
    hold("s1", "P1", A, 1, "100000");
  }
  // The target and the profit lock count only with this switch on. It lasts as long as the
  // fixture, and a test can cover it with a shorter-lived one.
  test::ScopedEnv features{"EXECUTOR_FEATURES", "profit_target_lock"};
};

// The lock is armed once the value reaches 5000, so 4999 leaves the floor null. From then on the
// floor follows the peak and not the current value, and a value at or below the floor stops the
// pair.
TEST_F(MoneyLimits, TheFloorTrailsThePeakAndAFallBackStopsThePair) {
  rule({{"lock_trigger", 5000}, {"lock_floor", 2000}, {"trail_step", 1000}, {"trail_by", 500}});
  at(4999);
  check();
  EXPECT_TRUE(state()["floor"].is_null());
  // The floor rises by 500 for each full 1000 above the trigger. At 6999 one step is complete,
  // giving 2500, and at 7000 two are, giving 3000. Falling to 4000 lowers neither the peak of 7000
  // nor the floor.
  for (const auto& [v, floor] : {std::pair{5000.0, 2000.0}, {6999.0, 2500.0}, {7000.0, 3000.0}, {4000.0, 3000.0}}) {
    at(v);
    check();
    EXPECT_EQ(state()["floor"], floor) << v;
  }
  EXPECT_EQ(state()["peak"], 7000.0);
  EXPECT_TRUE(stop().is_null());
  EXPECT_EQ(closes(), 0u);

  at(3000);
  check();
  EXPECT_EQ(stop()["why"], "profit lock: fell back to the locked level");
  EXPECT_EQ(closes(), 1u);
  const auto urgent = notices("urgent");
  ASSERT_EQ(urgent.size(), 1u);
  EXPECT_EQ(urgent[0]["text"], "Alpha on Paper one: profit lock: fell back to the locked level. Closing 1 order(s); "
                               "no new entries for this strategy on this account today.");
  EXPECT_EQ(urgent[0]["problem"], "money_limit");
  EXPECT_EQ(urgent[0]["account"], "P1");

  // Stopped for the day: nothing more is written or sent.
  const Json kept = state();
  // A loss this large would change the recorded value and trigger another stop if the pair were
  // still being judged. The state must stay exactly as it was at the moment of the stop.
  at(-90000);
  env.time.advance(10);
  check();
  EXPECT_EQ(state(), kept);
  EXPECT_EQ(notices("urgent").size(), 1u);
}

// Each case puts the value exactly on its limit. The sign of a maximum loss does not matter for
// the judgement, but the text repeats it as set. In the last case the trigger and the floor are
// both 1000, so a single check arms the lock and finds the value at its floor.
TEST_F(MoneyLimits, EqualityIsAHit) {
  struct Case {
    Json money;
    double v;
    const char* why;
  };
  const Case cases[] = {
      {{{"max_loss", 5000}}, -5000, "max loss 5000 reached"},
      {{{"max_loss", -5000}}, -5000, "max loss -5000 reached"},
      {{{"max_loss", "2500.5"}}, -2500.5, "max loss 2500 reached"},  // text read; halves to even
      {{{"target", 8000}}, 8000, "target 8000 reached"},
      {{{"lock_trigger", 1000}, {"lock_floor", 1000}}, 1000, "profit lock: fell back to the locked level"},
  };
  for (const Case& c : cases) {
    // Needed before every case, because a pair already stopped today is not judged again.
    reset();
    rule(c.money);
    at(c.v);
    check();
    EXPECT_EQ(stop()["why"], c.why) << dumps(c.money);
  }
}

// The flat row is kept on purpose: the pair still gets a total from it, and the booked -6000 alone
// passes the limit of 5000. A stop is recorded and reported even when there is no position to
// close.
TEST_F(MoneyLimits, ARealizedLossAloneStopsAndClosesNothing) {
  env.store.sql().x("UPDATE book SET qty=0");
  fill("s1", "P1", "-6000");
  rule({{"max_loss", 5000}});
  check();
  EXPECT_EQ(stop()["why"], "max loss 5000 reached");
  ASSERT_EQ(notices("urgent").size(), 1u);
  EXPECT_EQ(notices("urgent")[0]["text"], "Alpha on Paper one: max loss 5000 reached. Nothing to close; no new entries "
                                         "for this strategy on this account today.");
}

// A strategy that has only a target and a lock is then skipped before anything is recorded. Adding
// a maximum loss brings the pair back into the check, so its peak of 5000 is written, but the
// target of 100 that it passed still does not stop it.
TEST_F(MoneyLimits, WithTheSwitchOffOnlyTheMaximumLossCounts) {
  test::ScopedEnv off{"EXECUTOR_FEATURES", ""};
  rule({{"target", 100}, {"lock_trigger", 100}});
  at(5000);
  check();
  EXPECT_TRUE(state().is_null());  // not checked at all
  rule({{"target", 100}, {"max_loss", 1000}});
  check();
  EXPECT_TRUE(stop().is_null());
  EXPECT_EQ(state()["peak"], 5000.0);
}

// A second engine over the same store stands for a restarted process. Peak, floor and stop have to
// come from the store, because nothing carries over in memory from the first engine.
TEST_F(MoneyLimits, ARestartTheSameDayKeepsStopPeakAndFloor) {
  rule({{"max_loss", 1000}, {"lock_trigger", 500}, {"lock_floor", 100}});
  at(800);
  check();
  Engine restarted(env.store, env.settings, env.clock, env.keyring, env.engine_accounts, env.acc_env.io.get_executor());
  at(600);
  env.run(restarted.operations().money_check(env.clock.local_now()));
  EXPECT_EQ(state()["peak"], 800.0);
  EXPECT_EQ(state()["floor"], 100.0);
  // The floor set earlier holds when the settings lower it.
  rule({{"max_loss", 1000}, {"lock_trigger", 500}, {"lock_floor", 50}});
  // Against the newly set floor of 50 a value of 90 would pass. The stop shows that the floor of
  // 100 stored earlier is the one that counts.
  at(90);
  env.run(restarted.operations().money_check(env.clock.local_now()));
  EXPECT_EQ(stop()["why"], "profit lock: fell back to the locked level");
  Engine again(env.store, env.settings, env.clock, env.keyring, env.engine_accounts, env.acc_env.io.get_executor());
  // The loss would pass the maximum loss of 1000, but the stop is already on record. A third
  // engine must keep the first reason and leave the last judged value at 90.
  at(-5000);
  env.run(again.operations().money_check(env.clock.local_now()));
  EXPECT_EQ(stop()["why"], "profit lock: fell back to the locked level");
  EXPECT_EQ(state()["mtm"], 90.0);

  // A new day starts afresh.
  reset();
  // The quote still stands at a loss of 5000, so the first check of the new day stops the pair for
  // the maximum loss, under that day's own key.
  env.set_local(2026, 3, 3, 10, 0);
  env.run(again.operations().money_check(env.clock.local_now()));
  EXPECT_EQ(stop("P1", "2026-03-03")["why"], "max loss 1000 reached");
  // Their closes end before the engines do.
  for (Engine* e : {&restarted, &again}) env.run(e->placement().tasks().stop());
}

// A's loss of 5000 is well past the limit, but C's value is unknown, so no judgement is made and
// not even a state is written. The second check must not repeat the warning.
TEST_F(MoneyLimits, AnUnpricedPairIsNotJudgedAndWarnedOncePerDay) {
  rule({{"max_loss", 1000}});
  hold("s1", "P1", C, 1, "100");  // no price anywhere
  at(-5000);
  check();
  env.time.advance(10);
  check();
  EXPECT_TRUE(state().is_null());
  EXPECT_TRUE(stop().is_null());
  const auto warns = notices("warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["text"], "Alpha on Paper one: no price for FINNIFTY 2026-03-26 FUT, so its money limits are not "
                              "checked until one is found.");
  EXPECT_EQ(warns[0]["account"], "P1");
  // Priced at its own average C adds nothing, so the pair's value is now fully known at -5000 and
  // the very next check stops it.
  paper_quote(C, "100");
  check();
  EXPECT_EQ(stop()["why"], "max loss 1000 reached");
}

// Two kinds of failure are kept apart. A limit that cannot be read is the user's to correct and
// gives one notice a day. A valuation that fails is logged at each check, hence two log lines.
// Neither may keep s1 from being stopped at its own limit.
TEST_F(MoneyLimits, OneUnreadableStrategyDoesNotHoldBackTheOthers) {
  env.add_strategy("s0", {{"name", "Broken"}});
  rule({{"max_loss", "abc"}}, "s0");
  env.add_strategy("s9", {{"name", "Odd"}});
  rule({{"max_loss", 1000}}, "s9");
  hold("s9", "P1", A, 1, "abc");  // its valuation fails
  rule({{"max_loss", 1000}});
  at(-2000);
  test::LogCapture logs;
  check();
  env.time.advance(10);
  check();
  EXPECT_EQ(stop()["why"], "max loss 1000 reached");
  const auto warns = notices("warn");
  ASSERT_EQ(warns.size(), 1u) << dumps(Json(warns));  // once a day
  EXPECT_NE(warns[0]["text"].get<std::string>().find("money.max_loss = \"abc\""), std::string::npos);
  EXPECT_EQ(logs.messages("WARNING", "executor.engine").size(), 2u);  // s9, at each check
}

// The trigger lets every insert into orders fail, while the stop, kept in another table, can still
// be written. New entries thus stay blocked although the closing failed, and the notice has to
// tell the user that the positions remain open.
TEST_F(MoneyLimits, AFailedCloseKeepsTheStopAndSaysCloseByHand) {
  rule({{"max_loss", 1000}});
  env.store.sql().x("CREATE TRIGGER no_orders BEFORE INSERT ON orders BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  at(-1000);
  check();
  EXPECT_EQ(stop()["why"], "max loss 1000 reached");
  const auto urgent = notices("urgent");
  ASSERT_EQ(urgent.size(), 1u);
  EXPECT_NE(urgent[0]["text"].get<std::string>().find("Closing the positions failed (disk is full); close them by hand"),
            std::string::npos);
  // Orders could be written again from here on, so the count of zero shows that a recorded stop is
  // final for the day and not that the insert failed a second time.
  env.store.sql().x("DROP TRIGGER no_orders");
  env.time.advance(10);
  check();
  EXPECT_EQ(closes(), 0u);  // the check does not try again
}

// ---------------------------------------------------------------- what a limit judges

// Strategies each on their own legs of P1 and of the live account L1 (not
// logged in: its closes are journalled and fail there), on the expiry day of
// the NIFTY 2026-03-02 contracts (close 15:30) and the day after; the live
// account L9, logged in that day, prices only BROKER_PRICED, as its quotes
// say. A money limit judges the figure the screens show: a leg whose
// contract stopped trading at the last price found for it (a pair with such
// a leg that no source prices is not judged), a settlement without a price
// is no loss of the new day, a leg without a price leaves its pair
// unjudged, and a price that came with an alert refused everywhere prices
// nothing.
class MoneyJudged : public FakeBrokerHolder, public MoneyBase {
 protected:
  static constexpr const char* BROKER_PRICED = "NFO|NIFTY|PE|2026-03-02|23000";
  // L1 gets no session, so it is never logged in, while L9 is logged in for TODAY only. The
  // contract list served to the driver holds a single contract, which is why L9's broker can price
  // that one and the other legs fall through to the paper market or an alert's price.
  MoneyJudged() : MoneyBase(fake.ca_file().string()) {
    env.broker_origin = fake.origin();
    env.add_live("L1", "testbroker", {{"label", "Live one"}});
    env.add_live("L9", "testbroker",
                 {{"session", env.acc_env.vault.seal(Json{{"access_token", "t"}})}, {"session_day", TODAY}});
    auto& d = test::install_test_driver("testbroker", "Test broker", fake.origin());
    d.masters = {fake.origin() + "/master.csv"};
    brokers::MasterRow m;
    m.inst_key = BROKER_PRICED;
    m.broker_symbol = "S9";
    m.broker_token = m.exch_token = "9";
    m.lot_size = 1;
    fake.on("GET", "/master.csv", Reply::text(test::master_csv({m})));
    broker_quote(nullptr);
    env.add_strategy("other", {{"name", "Other"}, {"source", "zentrovia"}});
    on_accounts("other", {"P1"});
  }
  // L9's quote of BROKER_PRICED from now on; none for null.
  void broker_quote(const Json& q) {
    // For null the broker still answers, only with no record in it. That is the case of a broker
    // without a price, not of a failing request.
    fake.on("POST", "/quote", Reply::json({{"data", q.is_null() ? Json::object() : Json{{"9", q}}}}));
  }
  // Replaces all settings of the strategy. Left at null, `money` is not written, so the strategy
  // has no limits.
  void on_accounts(const std::string& sid, const std::vector<std::string>& refs, const Json& money = nullptr) {
    Json accounts = Json::array();
    for (const std::string& r : refs) accounts.push_back(Json{{"account_ref", r}});
    Json settings{{"accounts", accounts}};
    if (!money.is_null()) settings["money"] = money;
    env.store.sql().x("UPDATE strategies SET settings=? WHERE id=?", {dumps(settings), sid});
  }
  // In this fixture `at` moves the clock. In the money limits fixture above, the method of the
  // same name sets a price.
  void at(int day, int h, int mi) { env.set_local(2026, 3, day, h, mi); }
  void check() { env.run(env.engine.operations().money_check(env.clock.local_now())); }
  // An entry of strategy "other" buying `key` with the alert's price `price`.
  Json entry_of_other(const std::string& id, const std::string& key, const char* price) {
    // The message is stamped from the clock at the time of the call and expires 60 seconds later,
    // so a case has to set the time before building it.
    const DateTime now = env.clock.now();
    const Json leg{{"inst", Instrument::from_key(key).to_dict()}, {"side", "buy"}, {"qty", 1}, {"ref", {{"price", price}}}};
    const Json e{{"v", 1},
                 {"kind", "entry"},
                 {"id", id},
                 {"strategy", {{"id", "other"}, {"name", "Other"}}},
                 {"at", iso(now)},
                 {"expires_at", iso(now + std::chrono::seconds(60))},
                 {"body", {{"legs", Json::array({leg})},
                           {"target", Json::array({Json{{"inst", leg["inst"]}, {"qty", 1}}})}}}};
    return env.run(env.engine.on_message(env.sign(e), nullptr, "zentrovia"));
  }
  // Stores the record directly, as if an alert had priced the contract, without sending one. The
  // day is read from the clock, so the time must be set first.
  void today_ref(const std::string& key, const char* price) {
    env.store.kv().put("lastref:" + key, Json{{"day", env.clock.local_now().date_str()}, {"ref", {{"price", price}}}});
  }
  // The money stops of `sid`, "<account>: <why>", and its closes, "<account> <key>".
  std::vector<std::string> stops(const std::string& sid) {
    std::vector<std::string> out;
    for (const Row& r : env.store.sql().q("SELECT k, v FROM kv WHERE k LIKE 'money_stop:%' ORDER BY k")) {
      // The colons on both sides keep "c1" from matching the stops of "c10" and later strategies.
      // The account is what follows the last colon of the key.
      const std::string k = r.at("k");
      if (k.find(":" + sid + ":") == std::string::npos) continue;
      out.push_back(k.substr(k.rfind(':') + 1) + ": " + loads(r.at("v").get<std::string>())["why"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> closes(const std::string& sid) {
    std::vector<std::string> out;
    for (const Row& r : env.store.sql().q(
             "SELECT account_ref, inst_key FROM orders WHERE strategy=? AND alert_id LIKE 'money_limit:%' ORDER BY rowid",
             {sid}))
      out.push_back(r.at("account_ref").get<std::string>() + " " + r.at("inst_key").get<std::string>());
    return out;
  }
  std::vector<std::string> said(const std::string& sid, const char* level) {
    // Filters by strategy as well as by level, because all cases share one recorder and the
    // notices of earlier cases are still in it.
    std::vector<std::string> out;
    for (const Json& n : env.rec.of("notice"))
      if (n["level"] == level && n["strategy"] == sid) out.push_back(n["text"]);
    return out;
  }
  // A manual operation of the signal service on P1 (`body` without the
  // account), as it comes.
  Json manual(const std::string& id, Json body) {
    // The message is valid for 30 seconds from the clock's current time. The account is written
    // into the body last, so it is P1 whatever the caller passed.
    const DateTime now = env.clock.now();
    body["account_ref"] = "P1";
    const Json e{{"v", 1},          {"kind", "manual"}, {"id", id},     {"client", "c1"},
                 {"at", iso(now)}, {"expires_at", iso(now + std::chrono::seconds(30))}, {"body", body}};
    return env.run(env.engine.on_message(env.sign(e), 7, "zentrovia"));
  }
  // The pair's MTM as the screens show it, and as the check last judged it.
  Json shown_mtm(const std::string& sid) {
    // Asks for one strategy, so the stored record of the whole book is left alone. The text "no
    // total" keeps a pair without any rows apart from a pair whose value is null.
    const Json r = mtm(sid);
    for (const Json& t : r["totals"])
      if (t["account_ref"] == "P1") return t["figures"]["mtm"]["value"];
    return "no total";
  }
  Json line_of(const std::string& sid, const std::string& key) {
    const Json r = mtm(sid);
    for (const Json& l : r["lines"])
      if (l["inst_key"] == key) return l;
    return nullptr;
  }
  // Empty until the pair has been judged, which is how an unjudged pair differs from one judged at
  // zero. It reads the record of TODAY and so says nothing about checks made on the next day.
  std::optional<double> judged_mtm(const std::string& sid) {
    const std::optional<MoneyState> state = Marks(env.store).money_state(TODAY, sid, "P1");
    return state ? std::optional(state->mtm) : std::nullopt;
  }
  test::ScopedEnv features{"EXECUTOR_FEATURES", "profit_target_lock"};
};

// The cases run in order in one environment, each with a strategy named after its place in the
// table and contracts numbered the same way. Expectations such as "c3" or trading(3) therefore
// depend on the position: a case put in the middle renumbers all that follow. Each case sets the
// clock itself, since an earlier one may have left it on the next day.
TEST_F(MoneyJudged, ALimitJudgesWhatIsKnownAndClosesOnlyWhatTrades) {
  const std::string NOT_PRICED = "NFO|NIFTY|CE|2026-04-30|26000";
  // Each case's own contracts: one expiring on the 2nd, one trading on.
  auto expiring = [](int n) { return fmt::format("NFO|NIFTY|PE|2026-03-02|2400{}", n); };
  auto trading = [](int n) { return fmt::format("NFO|NIFTY|CE|2026-03-26|2500{}", n); };
  const std::string no_entries = "; no new entries for this strategy on this account today.";
  // 50 units held at 100, priced at 100 by today's alert; then strategy
  // "other", its kill switch on or off, is sent an entry priced at 10.
  auto priced_by_other = [&](bool kill) {
    // If the entry's price of 10 were taken for the contract, the leg would be worth 50 x (10 -
    // 100) = -4500, far past the limit. With the kill switch on the entry is refused, the price
    // stays 100 and the value 0, so nothing may stop.
    return [&, kill](const std::string& sid, int n) {
      at(2, 11, 0);
      hold(sid, "P1", trading(n), 50, "100");
      today_ref(trading(n), "100");
      // Written for both settings, because the row outlives the case that changed it.
      env.store.sql().x("UPDATE strategies SET kill=? WHERE id='other'", {kill ? 1 : 0});
      EXPECT_EQ(entry_of_other("e" + std::to_string(n), trading(n), "10")["result"], kill ? "refused" : "traded");
      check();
    };
  };
  struct Case {
    const char* what;
    std::vector<std::string> accounts;
    Json money;
    std::function<void(const std::string& sid, int n)> steps;
    std::vector<std::string> stops, closes, urgent, warned = {};
  };
  const Case cases[] = {
      {"(a) at its limit only through a leg expiring today, checked before its close",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         // The value is 500 - 2000 = -1500. At 15:29 the contract can still be traded, so the stop
         // sends a closing order.
         hold(sid, "P1", expiring(n), 1, "2000");
         paper_quote(expiring(n), "500");
         at(2, 15, 29);
         check();
       },
       {"P1: max loss 1000 reached"},
       {"P1 " + expiring(1)},
       {"c1 on Paper one: max loss 1000 reached. Closing 1 order(s)" + no_entries}},
      {"(a) the same, first checked after its close: judged at its last price",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         // The same loss of 1500, but at 15:31 the contract no longer trades. The pair is still
         // stopped, and no order may be sent for a leg that can only settle.
         hold(sid, "P1", expiring(n), 1, "2000");
         paper_quote(expiring(n), "500");
         at(2, 15, 31);
         check();
       },
       {"P1: max loss 1000 reached"},
       {},
       {"c2 on Paper one: max loss 1000 reached. Nothing to close: 1 leg whose contract stopped trading settles "
        "with the broker" + no_entries}},
      {"(b) the sweep's settlement without a price on the new day, then a real loss of that day",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         hold(sid, "P1", expiring(n), 1, "2000");
         paper_quote(expiring(n), "1990");
         at(2, 15, 20);
         // This 500 is the price the settlement has to use the next morning. The entry sent at
         // 15:37 carries 5 and is accepted, yet its price must not replace this one.
         today_ref(expiring(n), "500");
         // A price sent after the contract stopped trading is not kept: the
         // sweep books at the last price from before its close.
         at(2, 15, 37);
         EXPECT_EQ(entry_of_other("late-" + std::to_string(n), expiring(n), "5")["result"], "traded");
         at(3, 9, 15);
         env.engine.tracking().settle_expired();
         EXPECT_EQ(Marks(env.store).fallback_price(sid, "P1", expiring(n))->price, "500");
         check();
         EXPECT_TRUE(stops(sid).empty()) << "stopped on the settlement";
         // The settlement's booked loss of 1500 was just shown not to stop the new day. This leg
         // then loses 1999 - 3000 = -1001, a real loss of that day, and the stop must come from it
         // alone.
         hold(sid, "P1", trading(n), 1, "3000");
         paper_quote(trading(n), "1999");
         check();
       },
       {"P1: max loss 1000 reached"},
       {"P1 " + trading(3)},
       {"c3 on Paper one: max loss 1000 reached. Closing 1 order(s)" + no_entries}},
      {"(c) a priced live leg past the limit beside an expired one in profit, first checked after its close, on "
       "paper and live: the pair holds +3,400",
       {"P1", "L1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         // The expired leg gains 4900 and the trading one loses 1500, which makes 3400. Leaving
         // the expired leg out would show -1500 and stop a pair that is in profit. L1 holds the
         // same legs, and the list of stops is checked for both accounts.
         for (const char* acct : {"P1", "L1"}) {
           hold(sid, acct, expiring(n), 1, "100");
           hold(sid, acct, trading(n), 1, "3000");
         }
         paper_quote(expiring(n), "5000");
         paper_quote(trading(n), "1500");
         at(2, 15, 31);
         check();
         EXPECT_EQ(judged_mtm(sid), 3400.0);
       },
       {},
       {},
       {}},
      {"(c) only an expired leg left when the limit is reached",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         // The gain of 50 on the expired leg and the booked -1200 make -1150, past the limit. The
         // only open leg has stopped trading, so there is nothing to send.
         hold(sid, "P1", expiring(n), 1, "100");
         paper_quote(expiring(n), "150");
         fill(sid, "P1", "-1200");
         at(2, 15, 31);
         check();
       },
       {"P1: max loss 1000 reached"},
       {},
       {"c5 on Paper one: max loss 1000 reached. Nothing to close: 1 leg whose contract stopped trading settles "
        "with the broker" + no_entries}},
      {"(d) a leg without a price: not judged, one warning",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         // The priced leg alone has lost 2000, but one leg of unknown value leaves the pair
         // unjudged. Checking twice shows that the warning is not repeated.
         hold(sid, "P1", NOT_PRICED, 1, "100");
         hold(sid, "P1", trading(n), 1, "3000");
         paper_quote(trading(n), "1000");
         at(2, 11, 0);
         check();
         check();
       },
       {},
       {},
       {},
       {"c6 on Paper one: no price for NIFTY 2026-04-30 26000 CE, so its money limits are not checked until one is "
        "found."}},
      {"(e) an expired leg in profit under a maximum loss, checked at 15:29 and 15:31",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         // Gains of 1500 and losses of 1800 make -300 before and after the close. Were the expired
         // leg dropped at 15:30, the value would jump to -1800 and cause a false stop.
         hold(sid, "P1", expiring(n), 1, "500");
         hold(sid, "P1", trading(n), 1, "3000");
         paper_quote(expiring(n), "2000");
         paper_quote(trading(n), "1200");
         at(2, 15, 29);
         check();
         at(2, 15, 31);
         check();
         EXPECT_EQ(judged_mtm(sid), -300.0);
       },
       {},
       {},
       {}},
      {"(e) an expired leg in loss under a target with the profit lock on, checked at 15:29 and 15:31",
       {"P1"},
       {{"target", 1000}, {"lock_trigger", 400}, {"lock_floor", 300}},
       [&](const std::string& sid, int n) {
         // The legs make -1500 + 2000 = 500. That passes the lock's trigger of 400 and sets the
         // floor of 300, but does not reach the target of 1000. Without the expired leg the pair
         // would stand at 2000 and stop on the target.
         hold(sid, "P1", expiring(n), 1, "2000");
         hold(sid, "P1", trading(n), 1, "1000");
         paper_quote(expiring(n), "500");
         paper_quote(trading(n), "3000");
         at(2, 15, 29);
         check();
         at(2, 15, 31);
         check();
         const std::optional<MoneyState> state = Marks(env.store).money_state(TODAY, sid, "P1");
         ASSERT_TRUE(state);
         EXPECT_EQ(state->mtm, 500.0);
         EXPECT_EQ(state->floor, 300.0);
       },
       {},
       {},
       {}},
      {"(f) a price of an alert refused on every account moves no other strategy",
       {"P1"},
       {{"max_loss", 1000}},
       priced_by_other(true),
       {},
       {},
       {}},
      {"(f) once an account planned on such an alert, its price is the contract's",
       {"P1"},
       {{"max_loss", 1000}},
       priced_by_other(false),
       {"P1: max loss 1000 reached"},
       {"P1 " + trading(10)},
       {"c10 on Paper one: max loss 1000 reached. Closing 1 order(s)" + no_entries}},
      {"(g) an expired leg that no source prices: its pair is not judged until it settles, one warning by label",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         // Nothing quotes the expired leg, so the pair's loss of 2000 on the other leg is not
         // judged. A price can no longer be expected for such a contract, and the warning speaks
         // of its settlement instead. The strike reads 240011 because the case number has two
         // digits.
         hold(sid, "P1", expiring(n), 1, "100");
         hold(sid, "P1", trading(n), 1, "3000");
         paper_quote(trading(n), "1000");
         at(2, 15, 31);
         check();
         check();
         EXPECT_EQ(line_of(sid, expiring(n))["figure"],
                   (Json{{"value", nullptr}, {"state", "expired"}, {"expiry", TODAY}, {"close", "15:30"}}));
       },
       {},
       {},
       {},
       {"c11 on Paper one: no price for NIFTY 2026-03-02 240011 PE, so its money limits are not checked until it "
        "settles, at tomorrow's first check."}},
      {"(h) a manual place and square-off with a reference price after the close move neither the figure nor the "
       "judged value",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         hold(sid, "P1", expiring(n), 1, "2000");
         paper_quote(expiring(n), "1500");
         at(2, 15, 29);
         check();
         EXPECT_EQ(shown_mtm(sid), "-500");
         at(2, 15, 35);
         const Json inst = Instrument::from_key(expiring(n)).to_dict();
         // Prices of 100 and 90 arrive after the close. Taken up, they would move the pair from
         // -500 to about -1900. Both requests are answered as "traded" though nothing is placed.
         // The placing names no strategy, so the one warning listed under this strategy belongs to
         // the square-off.
         const Json place{{"op", "place"}, {"inst", inst}, {"side", "buy"}, {"qty", 1}, {"ref", {{"price", "100"}}}};
         EXPECT_EQ(manual("mp", place)["result"], "traded");
         const Json square_off{{"op", "square_off"}, {"inst", inst}, {"strategy", sid}, {"ref", {{"price", "90"}}}};
         EXPECT_EQ(manual("ms", square_off)["result"], "traded");
         // The orders are worked on in background tasks, so these must end before the next check
         // and the look at the failed exits.
         env.run(env.engine.placement().tasks().join());
         at(2, 15, 36);
         check();
         EXPECT_EQ(judged_mtm(sid), -500.0);
         EXPECT_EQ(shown_mtm(sid), "-500");
         // The refused exit settles with the broker: it holds back no entry.
         EXPECT_TRUE(FailedExits(env.store).symbols(TODAY, "P1", sid).empty());
       },
       {},
       {},
       {},
       {"c12: Not placed on Paper one: NIFTY 2026-03-02 240012 PE stopped trading at 15:30, its expiry day; it "
        "settles with the broker"}},
      {"(i) a broker's record with ltp 0 after the close is no price; a broker's price is kept once its session "
       "lapses",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int) {
         hold(sid, "P1", BROKER_PRICED, 1, "2000");
         paper_quote(BROKER_PRICED, "1500");
         at(2, 15, 31);
         // A last price of 0 is read as no price, so the paper quote goes on counting: 1500 - 2000
         // = -500. Adding an ask below must not bring in the middle of 5 and 7 either, which would
         // give -1994.
         broker_quote({{"ltp", 0}, {"bid", 5}});
         check();
         EXPECT_EQ(judged_mtm(sid), -500.0);
         broker_quote({{"ltp", 0}, {"bid", 5}, {"ask", 7}});
         check();
         EXPECT_EQ(judged_mtm(sid), -500.0);
         broker_quote({{"ltp", 2600}});
         check();
         EXPECT_EQ(judged_mtm(sid), 600.0);
         // The broker now returns no record for the contract. The value of 600 and its source L9
         // must hold, rather than fall back to the paper quote and -500.
         broker_quote(nullptr);
         check();
         EXPECT_EQ(judged_mtm(sid), 600.0);
         EXPECT_EQ(line_of(sid, BROKER_PRICED)["figure"]["source"], "Test broker (L9)");
       },
       {},
       {},
       {}},
      {"(j) a limit tightened after the close fires on the value the screens show",
       {"P1"},
       {{"max_loss", 10000}},
       [&](const std::string& sid, int n) {
         hold(sid, "P1", expiring(n), 1, "2000");
         paper_quote(expiring(n), "1500");
         at(2, 15, 29);
         check();
         at(2, 15, 36);
         // The value of -500 was within the limit of 10000 at both times. Only the limit changes
         // here, and the check has to apply it to the last price from before the close.
         on_accounts(sid, {"P1"}, {{"max_loss", 400}});
         check();
         EXPECT_EQ(judged_mtm(sid), -500.0);
         EXPECT_EQ(shown_mtm(sid), "-500");
       },
       {"P1: max loss 400 reached"},
       {},
       {"c14 on Paper one: max loss 400 reached. Nothing to close: 1 leg whose contract stopped trading settles "
        "with the broker" + no_entries}},
      {"(k) a resume after the close stops again only while the value shown is past the limit",
       {"P1"},
       {{"max_loss", 1000}},
       [&](const std::string& sid, int n) {
         hold(sid, "P1", expiring(n), 1, "2000");
         paper_quote(expiring(n), "500");
         at(2, 15, 31);
         check();
         at(2, 15, 40);
         // Clearing the day's money records is what a resume does to the pair. The value of -1500
         // is still past 1000, so the next check stops it and reports it again, hence two urgent
         // texts. After the limit goes up to 2000 a second clearing leaves it running, and the
         // list of stops is empty.
         Marks(env.store).clear_money(TODAY, sid, "P1");
         check();
         on_accounts(sid, {"P1"}, {{"max_loss", 2000}});
         Marks(env.store).clear_money(TODAY, sid, "P1");
         check();
       },
       {},
       {},
       {"c15 on Paper one: max loss 1000 reached. Nothing to close: 1 leg whose contract stopped trading settles "
        "with the broker" + no_entries,
        "c15 on Paper one: max loss 1000 reached. Nothing to close: 1 leg whose contract stopped trading settles "
        "with the broker" + no_entries}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = "c" + std::to_string(++n);
    env.add_strategy(sid, {{"name", sid}});
    on_accounts(sid, c.accounts, c.money);
    c.steps(sid, n);
    // Closing orders run in the background, so the tables and notices are read only once those
    // tasks have ended.
    env.run(env.engine.placement().tasks().join());
    // Whole lists are compared, which also pins the number of stops, orders and notices and their
    // order. An extra one fails the case just as a missing one does.
    EXPECT_EQ(stops(sid), c.stops);
    EXPECT_EQ(closes(sid), c.closes);
    EXPECT_EQ(said(sid, "urgent"), c.urgent);
    EXPECT_EQ(said(sid, "warn"), c.warned);
  }
}

// ---------------------------------------------------------------- logins

class Logins : public MoneyBase {
 protected:
  // Being logged in means a sealed session and a session day equal to TODAY. The extra columns are
  // copied last, so a test can override any of the defaults.
  void live(const std::string& ref, bool logged_in, const Json& extra = Json::object()) {
    Json cols = {{"label", "Live " + ref}};
    if (logged_in) {
      cols["session"] = env.acc_env.vault.seal(Json{{"access_token", "t"}});
      cols["session_day"] = TODAY;
    }
    for (const auto& [k, v] : extra.items()) cols[k] = v;
    env.add_live(ref, "testbroker", cols);
  }
  // Returns the accounts warned about by this very call, so an account already warned today is
  // absent from the result.
  std::vector<std::string> check() { return env.engine.operations().check_logged_out_positions(); }
};

// Positions are counted as legs and not as units: 75 of A on L1 is one position, and L3 has three
// across two strategies, shorts included. A disabled account, a logged-in one, a paper account and
// one with only a flat row give no warning.
TEST_F(Logins, ALiveAccountWithoutALoginIsWarnedOnceADay) {
  live("L1", false);
  live("L3", false);
  live("OFF", false, {{"enabled", 0}});
  live("IN", true);
  live("FLAT", false);
  env.add_strategy("s2");
  env.set_book("s1", "L1", A, 75);
  for (const auto& key : {A, B}) env.set_book("s1", "L3", key, -1);
  env.set_book("s2", "L3", C, 5);
  for (const std::string ref : {"OFF", "IN", "P1"}) env.set_book("s1", ref, A, 1);
  env.set_book("s1", "FLAT", A, 0);

  EXPECT_EQ(check(), (std::vector<std::string>{"L1", "L3"}));
  const auto warns = notices("warn");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["text"], "Live L1 is not logged in but holds 1 open position. Log in to it so its exits can go out.");
  EXPECT_EQ(warns[1]["text"], "Live L3 is not logged in but holds 3 open positions. Log in to it so its exits can go out.");
  EXPECT_EQ(warns[1]["problem"], "logged_out_with_positions");
  // An account without an open position gets no mark, so it can still be warned later the same day
  // if it comes to hold something.
  EXPECT_TRUE(env.store.kv().get("logged_out_positions:" + TODAY + ":FLAT").is_null());

  EXPECT_TRUE(check().empty());
  env.set_local(2026, 3, 3);
  // The session day has to move along with the clock, or this account would count as logged out on
  // the new day and be warned too.
  env.store.sql().x("UPDATE accounts SET session_day='2026-03-03' WHERE account_ref='IN'");
  EXPECT_EQ(check(), (std::vector<std::string>{"L1", "L3"}));
}

// Exits of P1 (paper counts as logged in) that failed for want of a login.
class RetryExits : public Logins {
 protected:
  // Writes a failed closing order that sells A on P1 unless `extra` says otherwise. The defaulted
  // `extra` is a null Json, over which the loop runs zero times. The account is also passed on by
  // itself, so it is read back from the merged columns.
  void failed(const std::string& ref, std::int64_t qty, const std::string& message, const Json& extra = {}) {
    Json cols = {{"purpose", "close"},       {"status", "failed"}, {"message", message},
                 {"inst", dumps(Instrument::from_key(A).to_dict())}, {"product", ""}};
    for (const auto& [k, v] : extra.items()) cols[k] = v;
    env.add_order(ref, "s1", cols.value("account_ref", std::string("P1")), A, "sell", qty, cols);
  }
  std::vector<std::string> retry(const std::string& ref = "P1") { return env.run(env.operations()._retry_exits(ref)); }
  std::vector<Row> resent() { return env.store.sql().q("SELECT * FROM orders WHERE alert_id LIKE '%:after_login'"); }
};

// The failed order was for 100, but 40 are held now, and selling more would open a short. The
// login word is matched in capitals too. The empty product is sent as "NRML", and the suffix on
// the alert id is what tells the new order from the failed one.
TEST_F(RetryExits, OnlyWhatIsStillHeldIsSentAgainOnce) {
  env.set_book("s1", "P1", A, 40);
  failed("o1", 100, "Session expired, please LOGIN again");
  const auto sent = retry();
  ASSERT_EQ(sent.size(), 1u);
  const auto rows = resent();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["order_ref"], sent[0]);
  EXPECT_EQ(rows[0]["qty"], 40);
  EXPECT_EQ(rows[0]["side"], "sell");
  EXPECT_EQ(rows[0]["purpose"], "close");
  EXPECT_EQ(rows[0]["product"], "NRML");
  EXPECT_EQ(rows[0]["alert_id"], "a-o1:after_login");
  const std::string text = "Alpha: Exit sent again after login: sell 40 " + Instrument::from_key(A).label() +
                           " on Paper one (it failed earlier because the account was not logged in)";
  const auto infos = notices("info");
  // Counts this one text, because placing the order can record other notices of the same level.
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(), [&](const Json& n) { return n["text"] == text; }), 1);
  // A second login finds the mark.
  EXPECT_TRUE(retry().empty());
  EXPECT_EQ(resent().size(), 1u);
}

// The mark is set as soon as an order is looked at for a retry, whether or not anything is sent.
// An exit that was skipped once can thus not go out hours later, when the position may have been
// dealt with in another way.
TEST_F(RetryExits, WhatIsSkippedIsMarkedAndNeverTakenUpAgain) {
  env.set_book("s1", "P1", A, 40);
  // A paper account may otherwise trade at any hour, and then the clock set to 20:00 below would
  // not hold the exit back.
  env.set({{"window", {{"paper_any_time", false}}}});
  env.set_local(2026, 3, 2, 20, 0);  // after the close
  failed("o1", 100, "invalid TOKEN", {{"alert_id", ""}});
  failed("o2", 100, "margin shortfall");                 // no login word
  failed("o3", 100, "not logged in", {{"status", "complete"}});  // not failed
  EXPECT_TRUE(retry().empty());
  EXPECT_FALSE(env.store.kv().get("exit_retry:o1").is_null());
  EXPECT_TRUE(env.store.kv().get("exit_retry:o2").is_null());
  // Inside trading hours the first order could go out now. It does not, because the attempt after
  // the close has already marked it.
  env.set_local(2026, 3, 2, 11, 0);
  EXPECT_TRUE(retry().empty());

  // Flat or short: marked, nothing sent. Inside the window an empty alert id
  // takes the order ref.
  env.set_book("s1", "P1", A, 0);
  failed("o4", 100, "Login required", {{"created_at", iso(env.clock.local_now())}});
  EXPECT_TRUE(retry().empty());
  EXPECT_FALSE(env.store.kv().get("exit_retry:o4").is_null());
  env.set_book("s1", "P1", A, 10);
  failed("o5", 100, "Login required", {{"alert_id", ""}});
  // Exactly one order goes out although 10 units are held and older failures are on file, since
  // those carry a mark or never qualified.
  ASSERT_EQ(retry().size(), 1u);
  EXPECT_EQ(resent()[0]["alert_id"], "o5:after_login");
}

// Without a login the retry stops before it marks anything, so the failed exit can still be sent
// once a login succeeds. An unknown account gives an empty list and not an error.
TEST_F(RetryExits, AnAccountWithoutALoginOrRowSendsNothing) {
  live("L1", false);
  env.set_book("s1", "L1", A, 40);
  failed("o1", 100, "session expired", {{"account_ref", "L1"}});
  EXPECT_TRUE(retry("L1").empty());
  EXPECT_TRUE(retry("nobody").empty());
  EXPECT_TRUE(env.store.kv().get("exit_retry:o1").is_null());
}

// The first save runs outside the event loop and must start no task. It must not use up the retry
// either: the second save, made from a coroutine on the loop, still finds the exit unmarked and
// sends it.
TEST_F(RetryExits, ASavedSessionStartsTheRetryOnTheLoopOnly) {
  env.set_book("s1", "P1", A, 40);
  failed("o1", 100, "session expired");
  env.acc_env.sessions.set_on_session_saved([this](const std::string& ref) { env.engine.operations().on_login(ref); });
  env.acc_env.sessions.save_session("P1", Json{{"access_token", "t"}});  // off the loop: nothing starts
  EXPECT_EQ(env.engine.placement().tasks().running(), 0u);
  EXPECT_TRUE(resent().empty());
  // The lambda is a temporary that lives until this statement ends, and run() returns only after
  // the coroutine is done, so the captured `this` stays valid across the suspension.
  env.run([this]() -> boost::asio::awaitable<void> {
    env.acc_env.sessions.save_session("P1", Json{{"access_token", "t"}});
    // The retry runs as a task of its own, so the loop has to be kept going for a moment for it to
    // finish.
    co_await net::sleep_for(0.05);
  }());
  EXPECT_EQ(resent().size(), 1u);
}

// ---------------------------------------------------------------- the tick

class TickPacing : public MoneyLimits {
 protected:
  // Gives each check something to leave a trace with. L1 is logged out and holds a position, so
  // the first check warns. The maximum loss is far out of reach, so the pair is never stopped and
  // each money check rewrites its state.
  TickPacing() {
    env.add_live("L1");  // not logged in, with a position of a strategy without money rules
    env.add_strategy("s2");
    env.set_book("s2", "L1", B, 1);
    rule({{"max_loss", 100000}});
  }
  void tick() { env.run(env.engine.operations().tick()); }
  // Whether the logged-out check ran since the last call: its mark is
  // removed each time, so every run warns again.
  bool logged_out_checked() {
    // Compares the running count of warnings with the last one seen. Deleting the day's mark is
    // what allows the next run to warn again.
    const std::size_t n = notices("warn").size();
    env.store.sql().x("DELETE FROM kv WHERE k LIKE 'logged_out_positions:%'");
    const bool ran = n > warned_;
    warned_ = n;
    return ran;
  }
  // Whether the money check ran since the last call.
  bool money_checked() {
    // The time in the pair's state changes with each judgement, so the clock has to move between
    // two checks for this to notice the second. Before the first check both sides are null, which
    // reads as not run.
    const Json at_now = state()["at"];
    const bool ran = at_now != money_at_;
    money_at_ = at_now;
    return ran;
  }
  std::size_t warned_ = 0;
  Json money_at_;
};

// The two checks follow different clocks: the logged-out one the monotonic seconds, due after 60,
// and the money one the environment's time, due after 10. At 59 and 9.5 neither runs. One more
// second and another half bring both exactly to their interval.
TEST_F(TickPacing, TheTwoChecksRunAtTheirOwnIntervals) {
  at(10);
  tick();
  EXPECT_TRUE(logged_out_checked());
  EXPECT_TRUE(money_checked());

  env.mono_s += 59;
  env.time.advance(9.5);
  tick();
  EXPECT_FALSE(logged_out_checked());
  EXPECT_FALSE(money_checked());

  env.mono_s += 1;
  env.time.advance(0.5);
  tick();
  EXPECT_TRUE(logged_out_checked());
  EXPECT_TRUE(money_checked());

  // Zero, a negative number and an empty text each switch the money check off, even when 100
  // seconds have gone by.
  for (const Json& off : {Json(0), Json(-5), Json("")}) {
    env.set({{"money_limits", {{"check_s", off}}}});
    env.time.advance(100);
    tick();
    EXPECT_FALSE(money_checked()) << dumps(off);
  }
  env.set({{"money_limits", {{"check_s", "30"}}}});  // a number given as text
  env.time.advance(30);
  tick();
  EXPECT_TRUE(money_checked());
}

// The trigger rejects only the logged-out mark, so the first check fails while the money state can
// still be written. The failure has to end in a single log line with its cause, and the money
// check of the same tick has to run regardless.
TEST_F(TickPacing, AFailingCheckIsLoggedAndTheTickGoesOn) {
  env.store.sql().x(
      "CREATE TRIGGER no_marks BEFORE INSERT ON kv WHEN NEW.k LIKE 'logged_out_positions:%' "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  test::LogCapture logs;
  at(10);
  tick();
  const auto infos = logs.messages("INFO", "executor.engine");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].starts_with("logged-out positions check: ")) << infos[0];
  EXPECT_NE(infos[0].find("disk is full"), std::string::npos) << infos[0];
  EXPECT_TRUE(money_checked());
}

}  // namespace
}  // namespace executor
