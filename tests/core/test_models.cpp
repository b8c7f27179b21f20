/*
 * Fixes how instruments are read from JSON, from keys and from constructor arguments, how they are
 * written back, and how the quote, request, order and stream records default, compare and print.
 * Instrument::from_dict normalises what it reads, while from_key takes the parts as they stand, so
 * the two can give different instruments for similar input. Keys and JSON are compared as exact
 * text, so a changed field order or number form fails here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include "executor/core/models.h"
#include "executor/core/util.h"

using namespace executor;

namespace test_models {

Instrument from_json(const char* text) { return Instrument::from_dict(Json::parse(text)); }

// Gives the operator<< text of a record, for checking which fields it shows.
template <typename T>
std::string printed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

TEST(Instrument, FromDictNormalisesTheKnownKeys) {
  Instrument i = from_json(
      R"({"exch": "nfo", "symbol": "nifty", "type": "ce", "expiry": "2025-01-30", "strike": 23500.0,
          "lot_size": "75", "extra": "ignored"})");
  // Exchange and type are put in upper case, but the symbol keeps its own, and the key below
  // carries it that way.
  EXPECT_EQ(i.exch(), "NFO");
  EXPECT_EQ(i.symbol(), "nifty");
  EXPECT_EQ(i.type(), "CE");
  // The strike is held as text in its shortest form, so 23500.0 and "23500.00" lead to the same
  // key.
  EXPECT_EQ(i.strike(), "23500");
  EXPECT_EQ(i.lot_size(), 75);
  EXPECT_EQ(i.key(), "NFO|nifty|CE|2025-01-30|23500");
  EXPECT_EQ(i.label(), "nifty 2025-01-30 23500 CE");
  EXPECT_TRUE(i.is_option());
}

TEST(Instrument, StrikeOnlyForOptionsAndOnlyWhenNumeric) {
  struct Case {
    const char* json;
    std::optional<std::string> strike;
  } cases[] = {
      {R"({"type": "FUT", "strike": 23500})", std::nullopt},
      {R"({"type": "CE", "strike": "abc"})", std::nullopt},
      {R"({"type": "PE", "strike": "23500.00"})", "23500"},
      {R"({"type": "PE", "strike": "23500.50"})", "23500.5"},
      {R"({"type": "pe", "strike": 23500})", "23500"},
      {R"({"type": "CE", "strike": ""})", std::nullopt},
      {R"({"type": "CE", "strike": null})", std::nullopt},
      {R"({"type": "CE", "strike": true})", std::nullopt},
      {R"({"type": "CE", "strike": "1E+9999999"})", std::nullopt},
  };
  // The type is upper-cased before it is judged, so "pe" keeps its strike. A strike that cannot be
  // used is left out without an error, and that includes true and a number with a huge exponent.
  for (const auto& c : cases) EXPECT_EQ(from_json(c.json).strike(), c.strike) << c.json;
  // The dropped strike still has its place in the key, which therefore ends with a bar.
  EXPECT_TRUE(from_json(R"({"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "strike": 1})").key().ends_with("|"));
}

TEST(Instrument, LotSizeReading) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {"{}", 1},
      {R"({"lot_size": null})", 1},
      {R"({"lot_size": 0})", 1},
      {R"({"lot_size": 0.0})", 1},
      {R"({"lot_size": false})", 1},
      {R"({"lot_size": ""})", 1},
      {R"({"lot_size": "0"})", 0},
      {R"({"lot_size": 75.9})", 75},
      {R"({"lot_size": -75.9})", -75},
      {R"({"lot_size": " +75 "})", 75},
      {R"({"lot_size": "-5"})", -5},
  };
  // Null, zero, false and empty text count as not given and become 1. The text "0" is not empty,
  // so it is read and stays 0. Numbers are cut towards zero: -75.9 gives -75.
  for (const auto& c : cases) EXPECT_EQ(from_json(c.json).lot_size(), c.want) << c.json;
  // Text must be a whole number: "75.5" throws although the number 75.9 is cut to 75. A single
  // blank throws although empty text gives 1, and twenty digits throw because they do not fit 64
  // bits.
  for (const char* bad : {R"({"lot_size": "75.5"})", R"({"lot_size": "abc"})", R"({"lot_size": " "})",
                          R"({"lot_size": [75]})", R"({"lot_size": "99999999999999999999"})"}) {
    EXPECT_THROW(from_json(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(Instrument::from_dict(Json::array()), std::invalid_argument);
}

TEST(Instrument, FreezeQtyTokenAndDisplay) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> freeze;
  } cases[] = {
      {R"({"freeze_qty": "1800"})", 1800}, {R"({"freeze_qty": 1800})", 1800},
      {R"({"freeze_qty": "0"})", std::nullopt}, {R"({"freeze_qty": "-5"})", std::nullopt},
      {R"({"freeze_qty": "1800.0"})", std::nullopt}, {R"({"freeze_qty": " 1800"})", std::nullopt},
      {R"({"freeze_qty": 1800.0})", std::nullopt}, {R"({"freeze_qty": -3})", std::nullopt},
      {R"({"freeze_qty": true})", std::nullopt}, {R"({"freeze_qty": "1,800"})", std::nullopt},
  };
  // Unlike the lot size, a bad freeze quantity does not throw but counts as absent. Only a
  // positive integer or a text of plain digits is taken, so "1800.0", " 1800" and the double
  // 1800.0 are all refused.
  for (const auto& c : cases) EXPECT_EQ(from_json(c.json).freeze_qty(), c.freeze) << c.json;

  EXPECT_EQ(from_json(R"({"exch_token": 35012})").exch_token(), "35012");
  EXPECT_EQ(from_json(R"({"exch_token": ""})").exch_token(), std::nullopt);

  Instrument shown = from_json(R"({"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "expiry": "2025-01-30",
                                    "display": ""})");
  // An empty display text does not hide the built label, yet to_dict still writes it, since it was
  // given.
  EXPECT_EQ(shown.label(), "NIFTY 2025-01-30 FUT");
  EXPECT_EQ(shown.to_dict()["display"], "");
  EXPECT_EQ(from_json(R"({"symbol": "X", "display": "Nifty Jan Fut"})").label(), "Nifty Jan Fut");
}

TEST(Instrument, ToDictRoundTripsAndLeavesOutAbsentFields) {
  Instrument bare("NFO", "NIFTY", "FUT");
  EXPECT_EQ(dumps(bare.to_dict()), R"({"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "lot_size": 1})");

  // The members stand in another order than to_dict writes them, so the text below shows that the
  // output order is fixed and not taken from the input.
  Instrument full = from_json(R"({"freeze_qty": 1800, "display": "d", "exch_token": 7, "lot_size": 75,
      "strike": "23500.50", "expiry": "2025-01-30", "type": "CE", "symbol": "NIFTY", "exch": "NFO"})");
  EXPECT_EQ(dumps(full.to_dict()),
            R"({"exch": "NFO", "symbol": "NIFTY", "type": "CE", "expiry": "2025-01-30", "strike": "23500.5", )"
            R"("lot_size": 75, "exch_token": "7", "display": "d", "freeze_qty": 1800})");
  // The written form is already normalised, so reading it back changes nothing.
  EXPECT_EQ(Instrument::from_dict(full.to_dict()), full);
  EXPECT_EQ(Instrument::from_dict(bare.to_dict()), bare);
}

TEST(Instrument, FromKeySplitsWithoutNormalising) {
  Instrument i = Instrument::from_key("NFO|NIFTY");
  EXPECT_EQ(i.exch(), "NFO");
  EXPECT_EQ(i.symbol(), "NIFTY");
  // Missing parts differ by field: the type becomes empty text, while expiry and strike are
  // absent. The key has its four bars either way.
  EXPECT_EQ(i.type(), "");
  EXPECT_FALSE(i.expiry());
  EXPECT_FALSE(i.strike());
  EXPECT_EQ(i.lot_size(), 1);
  EXPECT_EQ(i.key(), "NFO|NIFTY|||");

  // Parts after the fifth are ignored.
  EXPECT_EQ(Instrument::from_key("NFO|NIFTY|CE|2025-01-30|23500|extra", 50).key(), "NFO|NIFTY|CE|2025-01-30|23500");
  EXPECT_EQ(Instrument::from_key("NFO|NIFTY|CE|2025-01-30|23500", 50).lot_size(), 50);
  // The strike of a future is kept here, where from_dict would drop it.
  EXPECT_EQ(Instrument::from_key("NFO|NIFTY|FUT|2025-01-30|100").strike(), "100");
  EXPECT_EQ(Instrument::from_key("").key(), "||||");
  EXPECT_EQ(Instrument("NFO", "NIFTY", "FUT").key(), "NFO|NIFTY|FUT||");
}

TEST(Instrument, EqualityAndHashCoverEveryField) {
  Instrument a = Instrument::from_key("NFO|NIFTY|CE|2025-01-30|23500", 75);
  Instrument b = Instrument::from_key("NFO|NIFTY|CE|2025-01-30|23500", 50);
  // The lot size is not part of the key, so equal keys do not mean equal instruments. Code that
  // indexes by key treats these two as one, while the set below holds both.
  EXPECT_EQ(a.key(), b.key());
  EXPECT_NE(a, b);
  EXPECT_EQ(a, Instrument::from_key(a.key(), 75));
  std::unordered_set<Instrument> set{a, b, Instrument::from_key(a.key(), 75)};
  EXPECT_EQ(set.size(), 2u);
  // An absent value and an empty text count as different.
  EXPECT_NE(Instrument("NFO", "X", "FUT", std::nullopt), Instrument("NFO", "X", "FUT", std::string()));
}

TEST(Quote, MidUsesAPositivePairElseLtp) {
  struct Case {
    std::optional<Decimal> bid, ask, ltp;
    std::optional<Decimal> want;
  } cases[] = {
      {Decimal(100), Decimal(101), Decimal(7), Decimal("100.5")},
      {Decimal(0), Decimal(101), Decimal(7), Decimal(7)},
      {std::nullopt, Decimal(101), Decimal(7), Decimal(7)},
      {Decimal(-1), Decimal(101), Decimal(7), Decimal(7)},
      {Decimal::nan(), Decimal(101), Decimal(7), Decimal(7)},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Quote q{.bid = c.bid, .ask = c.ask, .ltp = c.ltp};
    // The mid is (100 + 101) / 2 = 100.5 only when both sides are usable. A bid that is missing,
    // zero, negative or NaN makes it fall back to the last price, and without that there is no
    // mid.
    EXPECT_EQ(q.mid(), c.want) << q;
  }
  Quote q;
  EXPECT_EQ(q.tick.to_string(), "0.05");
  EXPECT_EQ(q.src, "broker");
}

TEST(Records, DefaultsAndComparison) {
  Request a{.method = "GET", .url = "https://x"}, b{.method = "GET", .url = "https://x"};
  a.headers.emplace_back("X-Key", "1");
  // The defaults belong to each record: a header added to one request must not appear in another.
  EXPECT_TRUE(b.headers.empty());
  // Header names are matched without regard to case, for requests and for responses.
  EXPECT_EQ(a.header("x-key"), "1");
  EXPECT_FALSE(b.header("x-key"));
  EXPECT_EQ(a.timeout, 10.0);

  Response r{.status = 200, .headers = {{"content-type", "application/json"}}};
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  Order o{.order_ref = "o1", .inst = Instrument("NFO", "NIFTY", "FUT"), .side = Side::buy, .qty = 75,
          .price = Decimal("10.50")};
  EXPECT_EQ(o.product, "NRML");
  EXPECT_EQ(o.validity, "DAY");
  EXPECT_FALSE(o.trigger);
  Order p = o;
  p.price = Decimal("10.5");
  EXPECT_EQ(o, p);  // decimals compare by value

  Funds f1{.available = Decimal(5), .detail = Json{{"k", 1}}}, f2{.available = Decimal(5)};
  // The detail takes no part in equality and is left out of the printed text, so two funds records
  // can be equal and print alike while their details differ.
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(printed(f1).find("detail"), std::string::npos);
  EXPECT_NE(printed(f1).find("available=Decimal('5')"), std::string::npos);

  StreamSpec s{.url = "wss://x"};
  EXPECT_EQ(s.protocol, "ws");
  EXPECT_EQ(s.ping_every, 10.0);
  EXPECT_FALSE(s.ping_timeout);

  OrderState st{.broker_order_id = "1", .status = BrokerStatus::open};
  EXPECT_EQ(st.side, std::nullopt);
}

}  // namespace test_models
