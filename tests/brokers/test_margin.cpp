/*
 * Checks how a broker's margin reply becomes the funds detail: an object with "std" rows under a
 * fixed vocabulary and generic "rows" walked out of the reply itself. The upper tests call detail
 * with a broker name, a reply and already parsed figures, then flatten both row lists through
 * std_rows and generic so that order and text are compared exactly. The later ones call the steps
 * underneath directly: the walk, the number test, key skipping, labels and path lookup.
 */
#include "executor/brokers/margin.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace executor::margin {
namespace test_margin {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Json parse(const std::string& text) { return Json::parse(text); }

// Standard rows as (key, value), checking each label against the vocabulary.
Pairs std_rows(const Json& d) {
  Pairs out;
  for (const auto& r : d.at("std")) {
    EXPECT_EQ(r.at("label"), LABEL.at(r.at("key").get<std::string>()));
    // The value must be a JSON string; a bare number would throw on this conversion and fail the
    // test.
    out.emplace_back(r.at("key"), r.at("value"));
  }
  return out;
}

// Generic rows as "group|label|value".
std::vector<std::string> generic(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // A row from the top level has an empty group, so its text starts with a bar, as in
    // "|Cash|1000000".
    out.push_back(r.at("group").get<std::string>() + "|" + r.at("label").get<std::string>() + "|" +
                  r.at("value").get<std::string>());
  }
  return out;
}

TEST(FundsDetail, PickerValueWinsOverParsedFigure) {
  // The figures stand in the order available, used, total. The reply's Net turns 999 into 1000.5,
  // MarginUsed fills the empty used, and total stays 5000 because the reply offers none.
  FundsFigures f{Decimal("999"), std::nullopt, Decimal("5000")};
  Json d = detail("kotak", parse(R"({"Net": "1,000.5", "MarginUsed": 20})"), f);
  EXPECT_EQ(std_rows(d), (Pairs{{"available", "1000.5"}, {"used", "20"}, {"total", "5000"}}));
  ASSERT_TRUE(d.is_object());
  // "rows" would sort before "std", so this holds only while the object keeps its keys in
  // insertion order.
  EXPECT_EQ(d.begin().key(), "std");
}

TEST(FundsDetail, UnknownBrokerUsesParsedFiguresOnly) {
  FundsFigures f{Decimal("10"), std::nullopt, std::nullopt};
  Json d = detail("zerodha", parse(R"({"available": 55})"), f);
  // The 55 in the reply never reaches the standard rows: with no picker for this broker, only the
  // parsed 10 counts.
  EXPECT_EQ(std_rows(d), (Pairs{{"available", "10"}}));
  EXPECT_EQ(std_rows(detail("zerodha", Json(), {})), Pairs{});
  // The decimal keeps its own text.
  EXPECT_EQ(std_rows(detail("x", Json(), {Decimal("1.50"), std::nullopt, std::nullopt})),
            (Pairs{{"available", "1.50"}}));
}

TEST(FundsDetail, PaperMarginReply) {
  Json reply = parse(R"({"available": "1000000", "cash": "1000000", "used": "9258.75",
    "fno": {"option_buy_available": "1000000", "option_sell_available": "1000000",
            "futures_available": "1000000", "premium_paid": "9258.75", "premium_received": "525.00"},
    "open_positions": 2})");
  Json d = detail("paper", reply, {Decimal("1000000"), std::nullopt, std::nullopt});
  // Standard rows follow the vocabulary's order, not the reply's: cash comes second in the reply
  // but after the futures figure here. A figure without a value gives no row.
  EXPECT_EQ(std_rows(d), (Pairs{{"available", "1000000"},
                                {"used", "9258.75"},
                                {"option_buy_available", "1000000"},
                                {"option_sell_available", "1000000"},
                                {"futures_available", "1000000"},
                                {"cash", "1000000"},
                                {"premium", "9258.75"}}));
  // Generic rows keep the reply's order. The fields under "fno" carry its name as their group, and
  // the number 2 after it comes back as text with an empty group.
  EXPECT_EQ(generic(d.at("rows")),
            (std::vector<std::string>{"|Available|1000000", "|Cash|1000000", "|Used|9258.75",
                                      "Fno|Option buy available|1000000", "Fno|Option sell available|1000000",
                                      "Fno|Futures available|1000000", "Fno|Premium paid|9258.75",
                                      "Fno|Premium received|525.00", "|Open positions|2"}));
}

// The reply is JSON text, and the expected pairs must be listed in the order of the standard rows.
struct PickerCase {
  std::string broker;
  std::string reply;
  Pairs expected;
};

// No figures are passed, so each expected row comes from the broker's picker alone. A reply of the
// wrong shape, such as a null payload or a number for "data", gives no rows instead of an error.
TEST(FundsDetail, BrokerPickers) {
  // Where several entries could serve, the first usable one wins: fivepaisa reads 500 from the
  // first EquityMargin entry, and motilal keeps 100 over the later 200. Its null amount is passed
  // over, so total becomes 9 from the next matching line. Motilal's texts match despite case,
  // outer blanks and trailing words. Values that are no numbers, like "x" or true, are dropped,
  // and "1,00,000" loses its commas. Broker names are case-sensitive, so "Kotak" finds no picker.
  const std::vector<PickerCase> cases = {
      {"groww",
       R"({"payload": {"net_margin_used": 12.5, "clear_cash": "100", "adhoc_margin": 0,
          "fno_margin_details": {"option_buy_balance_available": 40, "span_margin_used": "7"},
          "equity_margin_details": {"cnc_balance_available": 3}}})",
       {{"used", "12.5"}, {"option_buy_available", "40"}, {"equity_delivery_available", "3"}, {"cash", "100"},
        {"span", "7"}, {"adhoc", "0"}}},
      {"groww", R"({"payload": null})", {}},
      {"fivepaisa",
       R"({"body": {"EquityMargin": [{"NetAvailableMargin": 500, "FundsPayln": 9, "FundsPayIn": 8,
          "TodaysLoss": -2}, {"NetAvailableMargin": 1}]}})",
       {{"available", "500"}, {"payin", "9"}, {"realized_mtm", "-2"}}},
      {"fivepaisa", R"({"body": [{"EquityMargin": [{"NetAvailableMargin": 500}]}]})", {}},
      {"indstocks",
       R"({"data": {"sod_balance": "1,00,000", "detailed_avl_balance": {"future": 70, "eq_mis": "x"}}})",
       {{"futures_available", "70"}, {"opening", "100000"}}},
      {"kotak", R"({"SpanMarginPrsnt": "4", "AdhocMargin": true})", {{"span", "4"}}},
      {"mstock", R"({"data": [{"AVAILABLE_BALANCE": 11, "OPT_BUY_PRIMIUM_UTILIZE": 2}]})",
       {{"available", "11"}, {"premium", "2"}}},
      {"mstock", R"({"data": ["text"]})", {}},
      {"motilal",
       R"j({"data": [{"particulars": " Total Available Margin (X)", "amount": 100},
          {"particulars": "total available margin", "amount": 200},
          {"particulars": "Cash Balance(Ledger)", "amount": "5"},
          {"particulars": "Margin for Option Buy", "amount": 6},
          {"particulars": "Total Margin (A)", "amount": null},
          {"particulars": "total margin (a) again", "amount": 9}]})j",
       {{"available", "100"}, {"total", "9"}, {"option_buy_available", "6"}, {"cash", "5"}}},
      {"motilal", R"({"data": 5})", {}},
      {"Kotak", R"({"Net": 1})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std_rows(detail(c.broker, parse(c.reply))), c.expected) << c.broker << " " << c.reply;
  }
}

TEST(FundsDetail, FailingPickerStillUsesFiguresAndRows) {
  // Here "body" is a list, where the picker looks for an object. The figures 7 and 1 still become
  // standard rows, and the walk still finds x; the bare 1 in the list has no key and gives no row.
  Json d = detail("fivepaisa", parse(R"({"body": [1], "x": 3})"), {Decimal(7), Decimal(1), std::nullopt});
  EXPECT_EQ(std_rows(d), (Pairs{{"available", "7"}, {"used", "1"}}));
  EXPECT_EQ(generic(d.at("rows")), (std::vector<std::string>{"|X|3"}));
}

TEST(FundsDetail, RepliesThatAreNotMaps) {
  // An entry that pairs a name with an amount becomes one row labelled by the name. The "Odd"
  // entry has a null amount, so only its limit survives, under its own key. The bare 7 has nothing
  // to label it.
  Json list = parse(R"([{"particulars": " Cash ", "amount": "1,234"}, {"name": "Span", "value": 5},
                        {"particulars": "Odd", "amount": null, "limit": 3}, 7])");
  Json d = detail("paper", list, {});
  EXPECT_EQ(std_rows(d), Pairs{});
  EXPECT_EQ(generic(d.at("rows")), (std::vector<std::string>{"|Cash|1234", "|Span|5", "|Limit|3"}));
  // Even a null reply yields both keys with empty lists, so a reader can rely on them being there.
  EXPECT_EQ(detail("paper", Json(), {}), parse(R"({"std": [], "rows": []})"));
}

TEST(FundsDetail, GroupsFromNestedKeys) {
  // The last key becomes the label and the keys above it the group. Wrappers such as "data" and
  // "Result" add nothing to the group, and neither do list positions.
  EXPECT_EQ(generic(rows_of(parse(R"({"data": {"fno": {"span": 5}}})"))),
            (std::vector<std::string>{"Fno|Span|5"}));
  EXPECT_EQ(generic(rows_of(parse(R"({"a": {"b": {"c": 1}}})"))),
            (std::vector<std::string>{"A \u00b7 B|C|1"}));
  EXPECT_EQ(generic(rows_of(parse(R"({"Result": [{"x": 1}, {"y": [{"z": 2}]}]})"))),
            (std::vector<std::string>{"|X|1", "Y|Z|2"}));
}

TEST(FundsDetail, NumberTest) {
  // Inputs are JSON text, so quoted ones are strings and the rest are real JSON values. A string
  // keeps its own digits once blanks and commas are gone, hence "007.50", while a JSON number is
  // written out afresh, hence "1e-05" for 0.00001. Booleans are not counts of 0 or 1. The largest
  // unsigned 64-bit value must come through exactly, which a detour through double would not
  // allow.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"("1,23,456.50")", "123456.50"},
      {R"("  007.50 ")", "007.50"},
      {R"("NaN")", "NaN"},
      {R"("-1e3")", "-1e3"},
      {R"("")", std::nullopt},
      {R"("   ")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("1.2.3")", std::nullopt},
      {R"("12abc")", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"100.0", "100.0"},
      {"0.00001", "1e-05"},
      {"1e16", "1e+16"},
      {"123.25", "123.25"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(num(parse(in)), out) << in;
}

TEST(FundsDetail, SkippedKeys) {
  for (const char* k : {"orderId", "client_ID", "updateTime", "segmentCode", "seqNo", "id", "ID", "status",
                        "TimeStamp", "lotLimit", "srno", "appVersion", "x_id", "Id", "Sequence", "order1Id"}) {
    EXPECT_TRUE(skip_key(k)) << k;
  }
  // Containing the letters "id" is not enough: "valid" and "grid" stay. Case and word breaks
  // decide, so "client_ID" is skipped above while "ClientID" is kept here.
  for (const char* k : {"ORDERID", "valid", "ClientID", "amount", "idle", "grid", "Idx"}) {
    EXPECT_FALSE(skip_key(k)) << k;
  }
}

TEST(FundsDetail, Labels) {
  // Words break at underscores, dots and where a capital follows a small letter or digit; a run of
  // capitals stays one word, so "aBC" gives "A bc". A closing "Prsnt" is dropped once, and not
  // when it is the whole key. A lone "_" is kept, so the label is not empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SpanMarginPrsnt", "Span margin"}, {"net_margin_used", "Net margin used"},
      {"fno_margin_details", "Fno margin details"}, {"MTM_COMBINED", "Mtm combined"},
      {"RmsPayInAmt", "Rms pay in amt"}, {"Present", "Present"},
      {"Prsnt", "Prsnt"}, {"a__b", "A  b"},
      {"aBcD", "A bc d"}, {"aBC", "A bc"},
      {"x.y", "X y"}, {"_", "_"},
      {"TotalPresentPrsnt", "Total present"}, {"cash1Balance", "Cash1 balance"},
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(pretty(key), label) << key;
}

TEST(FundsDetail, WalkLimits) {
  Json list = Json::array();
  for (int i = 0; i < 100; ++i) list.push_back(Json{{"v", i}});
  // Only 60 of a list's 100 entries are read.
  EXPECT_EQ(rows_of(list).size(), 60u);

  // Depth counts each nested map or list; depth 6 is read, depth 7 is not.
  auto nested = [](int depth) {
    // The innermost map sits below depth wrappers, with the outermost map counted as depth 0.
    Json v = Json{{"x", 1}};
    for (int i = 0; i < depth; ++i) v = Json{{"k", v}};
    return v;
  };
  EXPECT_EQ(rows_of(nested(6)).size(), 1u);
  EXPECT_EQ(rows_of(nested(7)).size(), 0u);

  Json flat = Json::object();
  Json subs = Json::object();
  for (int i = 0; i < 200; ++i) {
    flat["f" + std::to_string(i)] = i;
    subs["m" + std::to_string(i)] = Json{{"v", i}};
  }
  // The limit of 60 is for lists: 200 plain fields of one map all give rows, whereas 200 small
  // maps, one row each, stop at MAX_ROWS.
  EXPECT_EQ(rows_of(flat).size(), 200u);
  EXPECT_EQ(rows_of(subs).size(), MAX_ROWS);
}

TEST(FundsDetail, PathPickAndFirst) {
  Json d = parse(R"({"a": {"b": "1"}, "c": [1], "e": {"f": {}}})");
  // A path that cannot be followed to a value leaves its key out. "c.0" shows that steps do not
  // index lists, and "a.b.c" tries to step into a text.
  EXPECT_EQ(pick(d, {{"available", "a.b"}, {"used", "c.0"}, {"total", "e.f.g"}, {"cash", "a.b.c"}}),
            (Picked{{"available", "1"}}));
  // The result is an object even when the first entry or the whole input is a number, so looking
  // up a key in it simply finds nothing.
  EXPECT_EQ(first(parse("[5, {}]")), Json::object());
  EXPECT_EQ(first(parse(R"([{"x": 1}])")), parse(R"({"x": 1})"));
  EXPECT_EQ(first(parse("3")), Json::object());
}

}  // namespace
}  // namespace executor::margin
