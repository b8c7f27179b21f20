// TradingView sources, the conversion of alert messages into envelopes, and
// test alerts, on a real store with a recording engine and a clock the test
// sets. The webhook and the routes are tested over HTTP in tests/api.
#include <gtest/gtest.h>

#include <regex>

#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/sources/test_alerts.h"
#include "executor/sources/tradingview.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/recording_engine.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_tradingview {

// 2026-03-02 (a Monday) at the given India time.
DateTime at(int h, int mi, int s = 0, int ms = 0) { return DateTime::from_local(2026, 3, 2, h, mi, s, ms * 1000); }

// The close test alerts are given for their contract.
constexpr TimeOfDay CLOSE = TimeOfDay::hms(15, 30);

// Its lot size of 75 is behind most quantities below: a position of 2 contracts makes 2 x 75 = 150
// units.
const Json NIFTY_FUT = {
    {"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2026-03-26"}, {"lot_size", 75}};

// The envelope every entry made at 10:00 has, written out in full.
Json entry_at_ten(const Json& id, const Json& strategy, const std::string& holding, const Json& legs,
                  const Json& target) {
  // An entry lives 45 seconds from the time it is made. Callers also compare this as text, so the
  // order of the members here is part of what is tested.
  return Json{
      {"v", 0},
      {"kind", "entry"},
      {"id", id},
      {"client", ""},
      {"strategy", strategy},
      {"at", "2026-03-02T10:00:00.000+05:30"},
      {"issued_at", "2026-03-02T10:00:00.000+05:30"},
      {"expires_at", "2026-03-02T10:00:45.000+05:30"},
      {"body", {{"what", "entry"}, {"reason", "signal"}, {"holding", holding}, {"legs", legs}, {"target", target}}}};
}

// One source converter with everything it works on. The members are built from top to bottom, so
// tv comes last, and destroyed in reverse, so the store is gone before its directory. The clock's
// function holds this object's address, so a copy would go on reading the first object's time.
struct TvEnv {
  TempDir dir;
  Store store{(dir.path() / "executor.db").string()};
  double seconds = 1740000000;  // the machine clock: minute 29000000
  // Reads seconds at the moment of the call, so a test moves the machine's time by changing that
  // field.
  Clock clock{[this] { return seconds; }};
  RecordingEngine engine;
  TradingViewSource tv{engine, store, clock};

  // Holds the id and the ticker map alone, which is enough for a conversion; names, strategy and
  // holding are added by the tests that need them.
  Json source(const Json& tickers = {{"NIFTY1!", {{"inst", NIFTY_FUT}}}}) {
    return Json{{"id", "tv_abc123"}, {"tickers", tickers}};
  }
  // The alert's time is fixed at 10:00 and has no link to the machine clock above, which feeds the
  // alert id.
  Json convert(const Json& p, const Json& src) { return tv.convert(src, p, at(10, 0)); }
  Json convert(const Json& p) { return convert(p, source()); }
  // Gives the error's sentence, or "(converted)", so that one table can hold refused and accepted
  // messages. An exception of another type is not caught and fails the test.
  std::string error_of(const Json& p, const Json& src) {
    try {
      convert(p, src);
    } catch (const ConversionError& e) {
      return e.what();
    }
    return "(converted)";
  }
  Json stored() { return store.kv().get("tv_sources"); }
  // Oldest first, so an index follows the order of the saves.
  std::vector<Row> audits(const std::string& what) {
    return store.sql().q("SELECT who, detail FROM audit WHERE what=? ORDER BY rowid", {what});
  }
};

// A long position of 2 contracts unless extra says otherwise. A null given in extra stays in the
// message as a null field.
Json message(const Json& extra) {
  Json p{{"ticker", "NIFTY1!"}, {"position", "long"}, {"position_size", "2"}};
  for (const auto& [k, v] : extra.items()) p[k] = v;
  for (auto it = p.begin(); it != p.end();)
    it = it.value().is_null() && !extra.contains(it.key()) ? p.erase(it) : std::next(it);
  return p;
}

// ---- conversion -------------------------------------------------------------

TEST(TradingViewConversion, TargetFollowsThePositionSizeRoundedHalfEvenInUnits) {
  TvEnv t;
  struct Case {
    Json change;
    Json target_qty;  // null: an exit with an empty target list
  };
  // Contracts are rounded to a whole number before they are multiplied, with halves going to the
  // even side: 1.5 becomes 2 and gives 150, 2.5 also becomes 2 and gives 150, 3.5 becomes 4 and
  // gives 300. A short position is negative whether its size comes as "2" or as -2.
  const Case cases[] = {
      {{{"position_size", "2"}}, 150},
      {{{"position_size", 2}}, 150},
      {{{"position", "SHORT"}, {"position_size", "2"}}, -150},
      {{{"position", "short"}, {"position_size", -2}}, -150},  // not negated twice
      {{{"position", "long"}, {"position_size", "1.5"}}, 150},
      {{{"position_size", "2.5"}}, 150},
      {{{"position_size", "3.5"}}, 300},
      {{{"position_size", "0"}}, nullptr},
      {{{"position", "flat"}, {"position_size", "3"}}, nullptr},
  };
  for (const auto& c : cases) {
    Json env = t.convert(message(c.change));
    SCOPED_TRACE(c.change.dump());
    // Size 0 and position flat both mean an exit, and flat wins over a size of 3. An exit's target
    // is an empty list, not a quantity of 0.
    if (c.target_qty.is_null()) {
      EXPECT_EQ(env["kind"], "exit");
      EXPECT_EQ(env["body"]["what"], "exit");
      EXPECT_EQ(env["body"]["target"], Json::array());
    } else {
      EXPECT_EQ(env["kind"], "entry");
      EXPECT_EQ(env["body"]["target"], Json::array({{{"inst", NIFTY_FUT}, {"qty", c.target_qty}}}));
    }
  }
}

// The target is position size x lots per contract x lot size: 2 x 2 x 30 = 120 and 2 x 3 x 30 =
// 180. A value of 0, an empty text or no value counts as 1 lot, which gives 60. The lot size is
// given as text here and must still work as a number.
TEST(TradingViewConversion, LotsPerContractTimesLotSizeMakeAContract) {
  TvEnv t;
  Json inst = {{"exch", "NFO"}, {"symbol", "BANKNIFTY"}, {"type", "FUT"}, {"lot_size", "30"}};
  for (auto [lpc, want] : {std::pair{Json(2), 120}, std::pair{Json("3"), 180}, std::pair{Json(0), 60},
                           std::pair{Json(""), 60}, std::pair{Json(), 60}}) {
    Json entry{{"inst", inst}};
    // The null stands for an entry without the field, so it is left out rather than stored as
    // null.
    if (!lpc.is_null()) entry["lots_per_contract"] = lpc;
    Json env = t.convert(message({}), t.source({{"NIFTY1!", entry}}));
    EXPECT_EQ(env["body"]["target"][0]["qty"], want) << lpc.dump();
  }
}

TEST(TradingViewConversion, OneLegFromActionAndContracts) {
  TvEnv t;
  struct Case {
    Json change;
    Json legs;
  };
  const Json inst = NIFTY_FUT;
  // The leg needs a side and a contract count other than zero: the action "close", "0" contracts
  // or no count leave the list empty. The side comes from the action, not from the sign, so
  // selling -2.5 contracts rounds to 2 and gives 150. A price is kept as text, 101.0 as "101.0",
  // and without one ref is an empty map.
  const Case cases[] = {
      {{{"action", "BUY"}, {"contracts", "1"}, {"price", "22000.5"}},
       Json::array({{{"inst", inst}, {"side", "buy"}, {"qty", 75}, {"ref", {{"price", "22000.5"}, {"src", "ltp"}}}}})},
      {{{"action", "sell"}, {"contracts", -2.5}, {"price", 101.0}},
       Json::array({{{"inst", inst}, {"side", "sell"}, {"qty", 150}, {"ref", {{"price", "101.0"}, {"src", "ltp"}}}}})},
      {{{"action", "buy"}, {"contracts", 1}},
       Json::array({{{"inst", inst}, {"side", "buy"}, {"qty", 75}, {"ref", Json::object()}}})},
      {{{"action", "close"}, {"contracts", 1}}, Json::array()},
      {{{"action", "buy"}, {"contracts", "0"}}, Json::array()},
      {{{"action", "buy"}}, Json::array()},
  };
  for (const auto& c : cases) {
    Json env = t.convert(message(c.change));
    EXPECT_EQ(env["body"]["legs"], c.legs) << c.change.dump();
    // The target counts whatever the leg.
    EXPECT_EQ(env["body"]["target"][0]["qty"], 150);
  }
}

TEST(TradingViewConversion, FailuresComeInStepOrderWithTheirSentences) {
  TvEnv t;
  // One ticker for each way an entry can fail. For HUGE, 4000000000000000000 x 75 would not fit in
  // 64 bits; MANY shows that 10001 is already refused, with the same sentence.
  const Json src = t.source({{"NIFTY1!", {{"inst", NIFTY_FUT}}},
                             {"BAD", {{"inst", NIFTY_FUT}, {"lots_per_contract", "x"}}},
                             {"NOINST", {{"holding", "intraday"}}},
                             {"HUGE", {{"inst", NIFTY_FUT}, {"lots_per_contract", 4000000000000000000}}},
                             {"MANY", {{"inst", NIFTY_FUT}, {"lots_per_contract", 10001}}}});
  // The braces are TradingView's placeholder syntax, which the user must see exactly as it has to
  // be typed. A null, an empty text and an absent field all lead to this sentence, and a flat
  // position does not excuse the field.
  const std::string missing = "position_size missing: add {{strategy.position_size}} to the alert message";
  struct Case {
    Json p;
    std::string error;
  };
  // The messages are written in full, not made with message(), because some must lack
  // position_size or ticker. The first row has three errors and must report the ticker; later rows
  // show lots_per_contract and contracts being judged before the size. "Too large" shows the
  // number as read (1E+30), while "out of range" repeats the text that was sent.
  const Case cases[] = {
      // An unmapped ticker comes before any number.
      {{{"ticker", "BANKNIFTY"}, {"contracts", "x"}, {"position_size", "y"}},
       "no instrument mapped for ticker 'BANKNIFTY'"},
      {{{"symbol", "NOINST"}, {"position_size", "1"}}, "no instrument mapped for ticker 'NOINST'"},
      {{{"position_size", "1"}}, "no instrument mapped for ticker ''"},
      {{{"ticker", "NIFTY1!"}, {"inst", "NIFTY"}, {"position_size", "1"}}, "An instrument must be given as a map."},
      {{{"ticker", "BAD"}, {"position_size", "1"}}, "lots_per_contract is not a whole number: x"},
      {{{"ticker", "HUGE"}, {"position_size", "1"}}, "lots_per_contract is too large: 4000000000000000000"},
      {{{"ticker", "NIFTY1!"}, {"contracts", "two"}, {"position_size", "1"}}, "contracts is not a number: two"},
      {{{"ticker", "NIFTY1!"}, {"contracts", true}, {"position_size", "1"}}, "contracts is not a number: True"},
      {{{"ticker", "NIFTY1!"}, {"position_size", "NaN"}}, "position_size is not a number: NaN"},
      {{{"ticker", "NIFTY1!"}, {"position_size", "1e30"}}, "position_size is too large: 1E+30"},
      {{{"ticker", "MANY"}, {"position_size", "1"}}, "lots_per_contract is too large: 10001"},
      // Texts whose exponent no decimal arithmetic holds.
      {{{"ticker", "NIFTY1!"}, {"contracts", "6E3070400000"}, {"position_size", "1"}},
       "contracts is out of range: 6E3070400000"},
      {{{"ticker", "NIFTY1!"}, {"position_size", "-1e999999999"}}, "position_size is out of range: -1e999999999"},
      // Nor one so small it would round to no contracts without a word.
      {{{"ticker", "NIFTY1!"}, {"action", "buy"}, {"contracts", "1e-999999999"}, {"position_size", "1"}},
       "contracts is out of range: 1e-999999999"},
      {{{"ticker", "NIFTY1!"}, {"position_size", "1e-999999999"}}, "position_size is out of range: 1e-999999999"},
      // A reference price no order can carry.
      {{{"ticker", "NIFTY1!"}, {"price", "1e30"}, {"position_size", "1"}}, "price must be from 0.01 to 100000000: 1e30"},
      {{{"ticker", "NIFTY1!"}, {"price", "-5"}, {"position_size", "1"}}, "price must be from 0.01 to 100000000: -5"},
      // 0 prices nothing: the quote prices the order.
      {{{"ticker", "NIFTY1!"}, {"price", 0}, {"position_size", "1"}}, "(converted)"},
      {{{"ticker", "NIFTY1!"}, {"action", "buy"}, {"contracts", "1"}}, missing},
      {{{"ticker", "NIFTY1!"}, {"position", "flat"}, {"position_size", nullptr}}, missing},
      {{{"ticker", "NIFTY1!"}, {"position_size", ""}}, missing},
  };
  for (const auto& c : cases) EXPECT_EQ(t.error_of(c.p, src), c.error) << c.p.dump();
}

TEST(TradingViewConversion, ANegativeLotsPerContractIsRefusedRatherThanTurningPositionsRound) {
  TvEnv t;
  // Without the refusal, a long position of 2 would become 2 x -1 x 75 = -150, a short one.
  Json src = t.source({{"NIFTY1!", {{"inst", NIFTY_FUT}, {"lots_per_contract", -1}}}});
  EXPECT_EQ(t.error_of(message({}), src), "lots_per_contract must be 1 or more: -1");
}

// A message's own instrument brings its lot size: one that is no whole number
// of 1 or more is refused, where it once turned a long target short (or, cut
// to 0, into an exit).
TEST(TradingViewConversion, AMessagesLotSizeMustBeAWholeNumberOfOneOrMore) {
  TvEnv t;
  struct Case {
    Json lot;
    std::string error;  // empty: converted, with this target
    std::int64_t target = 0;
  };
  // What counts is the value, not the type: 75.0 and "30" are whole numbers, 75.5 is not. The
  // number 0 reads as a missing size, so 2 contracts make 2 units, while the text "0" is refused.
  const Case cases[] = {
      {-75, "lot_size must be a whole number of 1 or more: -75"},
      {-1, "lot_size must be a whole number of 1 or more: -1"},
      {"-75", "lot_size must be a whole number of 1 or more: -75"},
      {-75.0, "lot_size must be a whole number of 1 or more: -75.0"},
      {0.5, "lot_size must be a whole number of 1 or more: 0.5"},
      {75.5, "lot_size must be a whole number of 1 or more: 75.5"},
      {"0", "lot_size must be a whole number of 1 or more: 0"},
      {75, "", 150},
      {75.0, "", 150},
      {"30", "", 60},
      {0, "", 2},  // zero, like a missing size, is one unit
  };
  for (const Case& c : cases) {
    Json inst = NIFTY_FUT;
    inst["lot_size"] = c.lot;
    // The instrument goes into the message itself, so its lot size is used and not the one of the
    // mapped ticker.
    const Json p = message({{"inst", inst}, {"action", "buy"}, {"contracts", "1"}});
    if (!c.error.empty()) {
      EXPECT_EQ(t.error_of(p, t.source()), c.error) << c.lot.dump();
      continue;
    }
    const Json env = t.convert(p);
    EXPECT_EQ(env["body"]["target"][0]["qty"], c.target) << c.lot.dump();
    // The leg is for 1 contract and the target for a position of 2, so the leg is half the target.
    EXPECT_EQ(env["body"]["legs"][0]["qty"], c.target / 2) << c.lot.dump();
  }
}

TEST(TradingViewConversion, EnvelopeOfAnEntryWithTheSourcesNames) {
  TvEnv t;
  Json src = t.source({{"NIFTY1!", {{"inst", NIFTY_FUT}, {"holding", "intraday"}}}});
  src["strategy"] = "Breakout";
  src["name"] = "My TV";
  // The message's strategy goes into the id, after the source's id and a colon; the name shown
  // comes from the source.
  Json env = t.convert(message({{"strategy", "L1"}}), src);
  // The id is copied from the result because it is a hash, which has a test of its own below. The
  // message has no action, so no leg is expected.
  Json want = entry_at_ten(env["id"], {{"id", "tv_abc123:L1"}, {"name", "Breakout"}}, "intraday", Json::array(),
                           Json::array({{{"inst", NIFTY_FUT}, {"qty", 150}}}));
  EXPECT_EQ(env, want);
  EXPECT_EQ(dumps(env), dumps(want));  // the key order too
}

TEST(TradingViewConversion, StrategyIdAndNameFallBackInTurn) {
  TvEnv t;
  struct Case {
    Json src_extra;
    Json p_strategy;
    std::string id, name;
  };
  // The id takes the message's strategy, then the source's, then "tv". The name takes the source's
  // strategy, then the source's name, then "TradingView", and never the message's strategy. An
  // empty text counts as absent, and the number 7 becomes the text "7".
  const Case cases[] = {
      {Json::object(), nullptr, "tv_abc123:tv", "TradingView"},
      {{{"name", "Desk"}}, "", "tv_abc123:tv", "Desk"},
      {{{"strategy", "S"}, {"name", "Desk"}}, nullptr, "tv_abc123:S", "S"},
      {{{"strategy", "S"}}, 7, "tv_abc123:7", "S"},
  };
  for (const auto& c : cases) {
    Json src = t.source();
    for (const auto& [k, v] : c.src_extra.items()) src[k] = v;
    Json p = message({});
    // A null in the table leaves the field out of the message.
    if (!c.p_strategy.is_null()) p["strategy"] = c.p_strategy;
    Json env = t.convert(p, src);
    EXPECT_EQ(env["strategy"], (Json{{"id", c.id}, {"name", c.name}})) << c.src_extra.dump();
  }
}

TEST(TradingViewConversion, AMessageInstrumentStandsInForTheTickerEntrys) {
  TvEnv t;
  // Lower-case codes and the strike "22000.0" must come out as "NFO", "CE" and "22000". No lot
  // size is given, so it is filled in as 1.
  Json opt = {{"exch", "nfo"}, {"symbol", "NIFTY"}, {"type", "ce"}, {"expiry", "2026-03-26"}, {"strike", "22000.0"}};
  // Unmapped ticker: one lot of the given instrument per contract.
  Json env = t.convert(message({{"ticker", "OTHER"}, {"inst", opt}, {"position_size", "3"}}));
  Json want_inst = {{"exch", "NFO"},          {"symbol", "NIFTY"}, {"type", "CE"},
                    {"expiry", "2026-03-26"}, {"strike", "22000"}, {"lot_size", 1}};
  EXPECT_EQ(env["body"]["target"], Json::array({{{"inst", want_inst}, {"qty", 3}}}));
  EXPECT_EQ(env["body"]["holding"], "positional");
  // Mapped ticker: its lots per contract and holding stay.
  Json src = t.source({{"NIFTY1!", {{"inst", NIFTY_FUT}, {"lots_per_contract", 2}, {"holding", "intraday"}}}});
  env = t.convert(message({{"inst", opt}, {"position_size", "3"}}), src);
  // 3 contracts x 2 lots x a lot size of 1: the lots per contract come from the ticker's entry,
  // but its lot size of 75 goes away with its instrument.
  EXPECT_EQ(env["body"]["target"][0]["qty"], 6);
  EXPECT_EQ(env["body"]["holding"], "intraday");
}

// Up to and including the close, an exit expires at the close; after it, 45 seconds from now, so
// 15:40:05.250 gives 15:40:50.250. The check after the loop uses 01:00 in India on 2 March, which
// is 19:30 UTC on 1 March: the expiry must still fall on 2 March.
TEST(TradingViewConversion, ExitsExpireAtTheirContractsCloseOrLiveAsAnEntryAfterIt) {
  TvEnv t;
  struct Case {
    TimeOfDay close;
    DateTime when;
    std::string want;
  };
  const Case cases[] = {
      {TimeOfDay::hms(15, 30), at(15, 0), "2026-03-02T15:30:00.000+05:30"},
      {TimeOfDay::hms(15, 45), at(15, 40), "2026-03-02T15:45:00.000+05:30"},
      {TimeOfDay::hms(15, 45), at(15, 45), "2026-03-02T15:45:00.000+05:30"},
      {TimeOfDay::hms(15, 30), at(15, 40, 5, 250), "2026-03-02T15:40:50.250+05:30"},
      {TimeOfDay::hms(15, 30), at(21, 13), "2026-03-02T21:13:45.000+05:30"},
      {TimeOfDay::hms(19, 15), at(18, 30), "2026-03-02T19:15:00.000+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Tests the rule by itself first; the conversion below must then reach the same time with the
    // close it gets from the engine.
    EXPECT_EQ(_exit_expiry(c.when, c.close), c.want);
    t.engine.close = c.close;
    // The environment is shared by all rows, so the list is emptied to let the check for exactly
    // one question hold in each.
    t.engine.closes_asked.clear();
    Json env = t.tv.convert(t.source(), message({{"position_size", "0"}}), c.when);
    EXPECT_EQ(env["expires_at"], c.want);
    // The close asked for is the mapped contract's.
    ASSERT_EQ(t.engine.closes_asked.size(), 1u);
    EXPECT_EQ(t.engine.closes_asked[0]["symbol"], "NIFTY");
    EXPECT_EQ(t.engine.closes_asked[0]["expiry"], "2026-03-26");
  }
  // The day is India's, whatever the offset the time is given in.
  EXPECT_EQ(_exit_expiry(at(1, 0).astimezone(std::chrono::seconds(0)), TimeOfDay::hms(15, 45)),
            "2026-03-02T15:45:00.000+05:30");
}

TEST(TradingViewConversion, AlertIdHashesTheSortedMessageAndTheMachinesMinute) {
  TvEnv t;
  const Json src = t.source();
  // Worked out apart from the code under test: "tv" + the first 24 hex
  // digits of SHA-256 over "tv_abc123|" + the message as JSON with sorted
  // keys, ", " and ": " separators and \u escapes for non-ASCII, then
  // "|29000000".
  Json golden = loads(R"({"z": 1, "n": {"y": true, "x": null}, "f": [1.5, 100.0, 1e16, 1e-05],
                          "a": "\u00e9\n\u20ac", "secret": "s", "ticker": "NIFTY1!", "position_size": "1"})");
  // A fixed value, because comparing two results of the same code would not notice a change in the
  // format that is hashed. The message has nested values, a null, floats of several sizes, a line
  // break and non-ASCII characters, where JSON writers tend to differ.
  EXPECT_EQ(t.tv.convert(src, golden, at(10, 0))["id"], "tvf446b5a3283fd36b9b921922");

  // Same fields in another order and spacing, within the minute: same id,
  // whatever `now` says.
  Json a = loads(R"({"ticker":"NIFTY1!","position_size":"1","secret":"s","x":{"b":1,"a":2}})");
  Json b = loads(R"({ "x" : { "a" : 2, "b" : 1 }, "secret" : "s", "position_size" : "1", "ticker" : "NIFTY1!" })");
  const std::string first = t.tv.convert(src, a, at(10, 0))["id"];
  // The clock starts exactly on a minute (1740000000 = 29000000 x 60), so 59 seconds later it is
  // still the same minute and one more second begins the next.
  t.seconds += 59;
  EXPECT_EQ(t.tv.convert(src, b, at(11, 0))["id"], first);
  // The next minute, or another secret: another id.
  t.seconds += 1;
  EXPECT_NE(t.tv.convert(src, a, at(10, 0))["id"], first);
  // Back to the first minute, so that the secret is the one thing that differs.
  t.seconds -= 60;
  Json other_secret = a;
  other_secret["secret"] = "t";
  EXPECT_NE(t.tv.convert(src, other_secret, at(10, 0))["id"], first);
}

// ---- sources -------------------------------------------------------------------

TEST(TradingViewSources, ANewSourceGetsAnIdAndASecretShownOnceAndStoredOnlyAsItsHash) {
  TvEnv t;
  // An empty secret is treated like none, so a new one is made.
  Json saved = t.tv.save(Json{{"name", "Desk"}, {"secret", ""}});
  const std::string id = saved["id"], secret = saved["_new_secret"];
  // The letters i, l, o and u are left out of the allowed set.
  EXPECT_TRUE(std::regex_match(id, std::regex("tv_[0-9a-hjkmnp-tv-z]{6}"))) << id;
  EXPECT_EQ(secret.size(), 24u);
  // 18 bytes are 144 bits, which is exactly 24 characters of 6 bits, so no padding is needed.
  EXPECT_EQ(b64u_dec(secret).size(), 18u);
  EXPECT_EQ(saved["secret_hash"], sha256_hex(secret));
  // What is stored has no _new_secret: the caller's copy is the one place the plain secret
  // appears.
  Json stored = Json::array({{{"name", "Desk"}, {"id", id}, {"secret_hash", sha256_hex(secret)}}});
  EXPECT_EQ(t.stored(), stored);
  // Searches the raw text of the row, so the secret would be found under whatever name it was
  // stored.
  EXPECT_EQ(t.store.sql().q("SELECT v FROM kv WHERE k='tv_sources'")[0]["v"].get<std::string>().find(secret),
            std::string::npos);
  ASSERT_EQ(t.audits("tv_source_saved").size(), 1u);
  // The audit entry names the source by id and carries neither the secret nor its hash.
  EXPECT_EQ(t.audits("tv_source_saved")[0]["detail"], dumps(Json{{"id", id}}));
  // Two new sources never share a secret.
  EXPECT_NE(t.tv.save(Json::object())["_new_secret"], secret);
}

TEST(TradingViewSources, AnUpdateOverlaysTheStoredMapKeepsItsHashAndMovesItLast) {
  TvEnv t;
  Json first = t.tv.save(Json{{"id", "tv_one"}, {"name", "One"}, {"ip_allow", {"1.2.3.4"}}});
  t.tv.save(Json{{"id", "tv_two"}});
  // Leaves out ip_allow, which must stay as stored, and sends a secret_hash, which must be
  // ignored: otherwise a caller could change the secret without passing the length check.
  Json again = t.tv.save(Json{{"id", "tv_one"}, {"name", "Uno"}, {"secret_hash", "0000"}});
  EXPECT_FALSE(again.contains("_new_secret"));
  EXPECT_EQ(
      again,
      (Json{{"id", "tv_one"}, {"name", "Uno"}, {"ip_allow", {"1.2.3.4"}}, {"secret_hash", first["secret_hash"]}}));
  Json list = t.stored();
  // Still two entries: the saved source is taken out of its place and added at the end, not
  // doubled.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "tv_two");
  EXPECT_EQ(list[1], again);
}

TEST(TradingViewSources, AChosenSecretOfSixteenCharactersOrMoreReplacesTheHash) {
  TvEnv t;
  t.tv.save(Json{{"id", "tv_one"}});
  // Exactly 16 characters, the shortest length accepted.
  const std::string chosen = "sixteen chars ok";
  Json saved = t.tv.save(Json{{"id", "tv_one"}, {"secret", chosen}});
  // A secret the caller chose is not sent back; _new_secret appears for generated ones.
  EXPECT_FALSE(saved.contains("_new_secret"));
  EXPECT_EQ(t.stored()[0], (Json{{"id", "tv_one"}, {"secret_hash", sha256_hex(chosen)}}));
  // Characters count, not bytes: 15 two-byte characters are too few.
  const Json before = t.stored();
  std::string accents;
  // Each pass adds one character of two bytes, so the text has 30 bytes but 15 characters, and a
  // check on bytes would accept it.
  for (int i = 0; i < 15; ++i) accents += "\xc3\xa9";
  for (const std::string& s : {std::string("fifteen chars!!"), accents}) {
    try {
      t.tv.save(Json{{"id", "tv_new"}, {"secret", s}});
      // Reached if save did not throw. It records the failure and lets the loop go on to the next
      // secret.
      ADD_FAILURE() << s << " was taken";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "Use a secret of 16 or more characters, or leave it empty to get a new one");
    }
  }
  EXPECT_EQ(t.stored(), before);
  // The two accepted saves at the top; a refused one writes neither the list nor an audit entry.
  EXPECT_EQ(t.audits("tv_source_saved").size(), 2u);
}

TEST(TradingViewSources, RemoveDropsOnlyThatIdAndUnknownIdsChangeNothing) {
  TvEnv t;
  for (const char* id : {"tv_a", "tv_b", "tv_c"}) t.tv.save(Json{{"id", id}});
  t.tv.remove("tv_b");
  // An unknown id is no error, and the sources left keep their order.
  t.tv.remove("tv_x");
  Json ids = Json::array();
  for (const Json& s : t.tv.sources()) ids.push_back(s["id"]);
  EXPECT_EQ(ids, Json::array({"tv_a", "tv_c"}));
  // A stored value that is not a list reads as no sources.
  t.store.kv().put("tv_sources", Json{{"id", "tv_a"}});
  EXPECT_EQ(t.tv.sources(), Json::array());
}

// ---- test alerts -------------------------------------------------------------------

TEST(TestAlerts, TheDefaultsMakeAOneLotBuyEntryWithoutTarget) {
  TestAlert a;
  // Only the instrument is set, so side, lots, price, kind and strategy in the expected envelope
  // all come from the defaults of TestAlert.
  a.inst = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"lot_size", 75}};
  Json env = test_alert(a, at(10, 0), CLOSE);
  Json inst = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"lot_size", 75}};
  Json want = entry_at_ten(
      env["id"], {{"id", "test:demo"}, {"name", "demo (test)"}}, "positional",
      Json::array({{{"inst", inst}, {"side", "buy"}, {"qty", 75}, {"ref", {{"price", "100"}, {"src", "ltp"}}}}}),
      Json::array());
  EXPECT_EQ(dumps(env), dumps(want));
  EXPECT_TRUE(std::regex_match(env["id"].get<std::string>(), std::regex("t[0-9A-Z]{26}")));
  // The same alert at the same time gets another id, unlike a TradingView message, whose id
  // repeats within the minute.
  EXPECT_NE(test_alert(a, at(10, 0), CLOSE)["id"], env["id"]);
}

TEST(TestAlerts, ReferenceLegsTargetAndExpiry) {
  const Json inst50 = {{"exch", "NFO"}, {"symbol", "X"}, {"type", "FUT"}, {"lot_size", 50}};
  struct Case {
    TestAlert a;
    DateTime now;
    Json legs_ref;  // the first leg's ref, or null when no leg
    Json target_qty;
    std::string expires;
  };
  // The source is "bidask" only when both sides are given; a lone bid is kept in ref, but the
  // source stays "ltp". With 0 lots there is no leg, and the target stands on its own: -2 x 50 =
  // -100. An exit can carry a leg and a target, and it expires at the close it is given, or 45
  // seconds from now once that has passed.
  const Case cases[] = {
      {{.inst = inst50, .bid = "99.5", .ask = "100.5"},
       at(10, 0),
       {{"price", "100"}, {"src", "bidask"}, {"bid", "99.5"}, {"ask", "100.5"}},
       nullptr,
       "2026-03-02T10:00:45.000+05:30"},
      {{.inst = inst50, .bid = "99.5"},
       at(10, 0),
       {{"price", "100"}, {"src", "ltp"}, {"bid", "99.5"}},
       nullptr,
       "2026-03-02T10:00:45.000+05:30"},
      {{.inst = inst50, .lots = 0, .target_lots = -2}, at(10, 0), nullptr, -100, "2026-03-02T10:00:45.000+05:30"},
      {{.kind = "exit", .inst = inst50, .target_lots = 2},
       at(15, 0),
       {{"price", "100"}, {"src", "ltp"}},
       100,
       "2026-03-02T15:30:00.000+05:30"},
      // After the close, as long as an entry.
      {{.kind = "exit", .inst = inst50},
       at(15, 45),
       {{"price", "100"}, {"src", "ltp"}},
       nullptr,
       "2026-03-02T15:45:45.000+05:30"},
  };
  for (const auto& c : cases) {
    Json env = test_alert(c.a, c.now, CLOSE);
    SCOPED_TRACE(c.expires);
    const Json& body = env["body"];
    EXPECT_EQ(body["what"], c.a.kind);
    if (c.legs_ref.is_null()) {
      EXPECT_EQ(body["legs"], Json::array());
    } else {
      ASSERT_EQ(body["legs"].size(), 1u);
      // Compared as text so that the order of the members in ref is tested as well.
      EXPECT_EQ(dumps(body["legs"][0]["ref"]), dumps(c.legs_ref));
      // One lot of 50, the default number of lots in the rows that have a leg.
      EXPECT_EQ(body["legs"][0]["qty"], 50);
    }
    EXPECT_EQ(body["target"],
              c.target_qty.is_null() ? Json::array() : Json::array({{{"inst", inst50}, {"qty", c.target_qty}}}));
    EXPECT_EQ(env["expires_at"], c.expires);
  }
}

TEST(TestAlerts, AnInstrumentWithoutLotSizeCountsOneUnitPerLotAndBadSizesAreRefused) {
  // With no lot size a lot is one unit, so 3 lots make 3 and -4 target lots make -4.
  TestAlert a{.inst = {{"exch", "NFO"}, {"symbol", "X"}, {"type", "FUT"}}, .lots = 3, .target_lots = -4};
  Json env = test_alert(a, at(10, 0), CLOSE);
  EXPECT_EQ(env["body"]["legs"][0]["qty"], 3);
  EXPECT_EQ(env["body"]["target"][0]["qty"], -4);
  a.inst["lot_size"] = "many";
  EXPECT_THROW(test_alert(a, at(10, 0), CLOSE), std::invalid_argument);
  // Puts a valid lot size back, so the next refusal can come from the number of lots alone.
  a.inst["lot_size"] = 75;
  // Half the largest 64-bit value still fits, but 75 times it does not, so the product must be
  // refused rather than wrap around.
  a.lots = INT64_MAX / 2;
  EXPECT_THROW(test_alert(a, at(10, 0), CLOSE), std::invalid_argument);
}

}  // namespace
}  // namespace executor::test
